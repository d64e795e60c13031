# Who builds, and the build tree's owner. Sourced by the scripts that build.
#
# Under sudo the build runs as the user who typed it (SUDO_USER), so that
# the build tree stays that user's and a later run without sudo can write
# to it; root is used only for what needs it: installing packages, running
# the daemon at /var/run, running the tests. Without sudo, a build tree that
# is not this user's (one left by an earlier run as root) is reported at
# once, with the command that fixes it.

# The user who builds under sudo; empty when whoever runs the script builds.
builder_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  builder_user=$SUDO_USER
fi

# Runs its arguments as the builder, in the same environment.
as_builder() {
  if [ -n "$builder_user" ]; then
    runuser -u "$builder_user" -- env PATH="$PATH" "$@"
  else
    "$@"
  fi
}

# Makes sure the builder can write the build tree $1 (build/PRESET) of the
# checkout (the current directory), or exits with what is wrong and how to
# fix it. Other trees under build/ are left alone: bench/run, say, builds
# its own as root.
check_build_tree() {
  local tree="$1" who stranger
  who=${builder_user:-$(id -un)}
  if [ ! -e build ] && ! as_builder mkdir build 2>/dev/null; then
    echo "$0: $who cannot create $PWD/build." >&2
    if [ -n "$builder_user" ]; then
      echo "Under sudo the build runs as $who, who must be able to write" \
        "to the checkout: clone it where $who can, or run this as root" \
        "without sudo." >&2
    fi
    exit 1
  fi
  # Root can write anywhere: a build tree of any owner will do.
  [ "$(id -u)" -eq 0 ] && [ -z "$builder_user" ] && return 0
  stranger=$(find build -maxdepth 0 ! -user "$who" -print -quit 2>/dev/null)
  [ -e "$tree" ] && [ -z "$stranger" ] &&
    stranger=$(find "$tree" ! -user "$who" -print -quit 2>/dev/null)
  [ -z "$stranger" ] && return 0
  if [ -n "$builder_user" ]; then
    echo "$0: $stranger is $(stat -c %U "$stranger")'s, left by an earlier" \
      "run as root: giving $PWD/$tree back to $who" >&2
    chown "$who": build
    [ ! -e "$tree" ] || chown -R "$who": "$tree"
    return 0
  fi
  # When build/ itself is root's, so is as a rule all of it.
  [ "$stranger" = build ] && tree=build
  echo "$0: $stranger is $(stat -c %U "$stranger")'s, not $who's: an earlier" \
    "run as root left the build tree, and $who cannot write to it." >&2
  echo "Give it back with: sudo chown -R $who: $PWD/$tree" \
    "(or remove it: sudo rm -rf $PWD/$tree)" >&2
  exit 1
}

# Gives what root wrote in the build tree $1 (test logs, say) back to the
# builder.
hand_back_build_tree() {
  if [ -n "$builder_user" ] && [ -e "$1" ]; then
    chown -R "$builder_user": "$1"
  fi
}
