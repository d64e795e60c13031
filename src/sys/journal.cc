// The native protocol's encoding of one entry.
#include "sys/journal.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t NAME_MAX_LENGTH = 64;

// Appends `length` bytes, or returns false when they do not fit.
bool append(char* out, std::size_t size, std::size_t* used, const void* bytes,
            std::size_t length) {
  if (length > size - *used) return false;
  std::memcpy(out + *used, bytes, length);
  *used += length;
  return true;
}

bool append_char(char* out, std::size_t size, std::size_t* used, char c) {
  return append(out, size, used, &c, 1);
}

}  // namespace

bool journal_field_name_valid(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX_LENGTH || name[0] == '_') {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

std::size_t journal_encode(const journal_field* fields, std::size_t count,
                           char* out, std::size_t size) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view name = fields[i].name;
    std::string_view value = fields[i].value;
    if (!journal_field_name_valid(name) ||
        !append(out, size, &used, name.data(), name.size())) {
      return 0;
    }
    bool ok = true;
    if (value.find('\n') == std::string_view::npos) {
      ok = append_char(out, size, &used, '=');
    } else {
      // The length, little-endian whatever the machine's own order.
      unsigned char length[8];
      auto n = static_cast<std::uint64_t>(value.size());
      for (unsigned char& byte : length) {
        byte = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
      }
      ok = append_char(out, size, &used, '\n') &&
           append(out, size, &used, length, sizeof length);
    }
    if (!ok || !append(out, size, &used, value.data(), value.size()) ||
        !append_char(out, size, &used, '\n')) {
      return 0;
    }
  }
  return used;
}
