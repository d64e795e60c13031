#!/bin/sh
# Relays the web example's one shared clock stream to this browser: the
# CGI way, one client process per browser (the gateway needs none).
#
# Every request sends the same command text, so every browser shares the
# one clock process: the first request starts it, later ones join it at the
# next event. The command's output is already a complete CGI response.
here=$(cd "$(dirname "$0")/.." && pwd -P)
exec "${BRINDLECASTER_CLIENT:-brindlecaster-client}" -- \
  "'$here/sources/clock' ${TICK_SECONDS:-1}"
