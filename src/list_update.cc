#include "list_update.h"

#include <array>
#include <charconv>

#include "display_form.h"
#include "list_replacement.h"
#include "message_output.h"
#include "plain_hex.h"

namespace uidlist {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kUidTextLength = 32;

std::string decimal(std::uint32_t value) {
  std::array<char, 10> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), value).ptr;
  return std::string(digits.begin(), end);
}

}  // namespace

std::string encode_hex_upper(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0xF];
  }
  return text;
}

std::string uid_text(Uid128 value) {
  std::string text(kUidTextLength, '0');
  encode_uid_upper(value, text.data());
  return text;
}

Status write_normalised_list(BufferedWriter& out, const ListFile& list,
                             std::uint32_t version, SetHash hash) {
  const std::string header = "count:" + decimal(list.count) +
                             "\nversion:" + decimal(version) +
                             "\nversion_hash:" + uid_text(hash) + "\n";
  char* room = out.room(header.size());
  if (room == nullptr) return out.flush_error();
  header.copy(room, header.size());
  for (const Uid128& uid : list.uids) {
    char* line = out.room(kUidTextLength + 1);
    if (line == nullptr) return out.flush_error();
    encode_uid_upper(uid, line);
    line[kUidTextLength] = '\n';
  }
  return out.flush();
}

std::uint64_t normalised_size(const ListFile& list, std::uint32_t version) {
  constexpr std::size_t kFixed =
      std::string_view("count:\nversion:\nversion_hash:\n").size() +
      kUidTextLength;
  return kFixed + decimal(list.count).size() + decimal(version).size() +
         std::uint64_t{list.count} * (kUidTextLength + 1);
}

Status update_list_file(FileSystem& system, const std::string& path,
                        OpenedList& file, const ListFile& list,
                        SetHash new_hash) {
  const std::uint32_t new_version = list.version + 1;  // wraps to 0
  const Status replaced = replace_list_content(
      system, file, normalised_size(list, new_version),
      [&](BufferedWriter& out) {
        return write_normalised_list(out, list, new_version, new_hash);
      });
  if (!replaced) return replaced;
  print_line(Stream::Out, "Successfully updated: " + quoted_display_form(path));
  return {};
}

}  // namespace uidlist
