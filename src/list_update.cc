#include "list_update.h"

#include <array>
#include <charconv>

#include "display_form.h"
#include "list_reader.h"
#include "list_replacement.h"
#include "message_output.h"
#include "uid_hex.h"

namespace uidlist {
namespace {

std::string decimal(std::uint32_t value) {
  std::array<char, 10> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), value).ptr;
  return std::string(digits.begin(), end);
}

Status write_header(BufferedWriter& out, const ListHeader& header) {
  return out.append("count:" + decimal(header.count) +
                    "\nversion:" + decimal(header.version) +
                    "\nversion_hash:" + uid_text(header.version_hash) + "\n");
}

// Room for one uid line, filled; false when the buffer could not be
// written out to make the room.
bool write_uid_line(BufferedWriter& out, Uid128 uid) {
  char* line = out.room(kUidTextLength + 1);
  if (line == nullptr) return false;
  encode_uid_upper(uid, line);
  line[kUidTextLength] = '\n';
  return true;
}

}  // namespace

ListHeader bumped_header(const ListHeader& read, SetHash new_hash) {
  return {read.count, read.version + 1, new_hash};  // the version wraps to 0
}

Status write_normalised_list(BufferedWriter& out, const ListHeader& header,
                             std::span<const Uid128> uids) {
  if (Status written = write_header(out, header); !written) return written;
  for (const Uid128& uid : uids) {
    if (!write_uid_line(out, uid)) return out.flush_error();
  }
  return out.flush();
}

Status write_list_read_again(BufferedWriter& out, RewindableSource& list,
                             const ListHeader& first_header,
                             const UidDigest& first_digest,
                             const ListHeader& header) {
  if (Status rewound = list.rewind(); !rewound) return rewound;
  if (Status written = write_header(out, header); !written) return written;
  LineStream lines(list);
  UidDigest digest;
  const auto again = read_list(lines, [&](Uid128 uid) -> Status {
    digest.add(uid);
    return write_uid_line(out, uid) ? Status{} : out.flush_error();
  });
  if (!again) {
    if (const auto* failed = std::get_if<RunError>(&again.error())) {
      return std::unexpected(*failed);
    }
  }
  // A read error is the system's, memory is memory and an interruption is
  // one; anything else that went differently this time is a change of the
  // list.
  if (const auto& failure = lines.failure();
      failure &&
      (failure->is_os_error() || failure->kind() == RunErrorKind::OutOfMemory ||
       failure->kind() == RunErrorKind::Interrupted)) {
    return std::unexpected(*failure);
  }
  digest.set_end_offset(lines.offset());
  if (lines.failure() || !again || *again != first_header ||
      digest != first_digest) {
    return std::unexpected(list_changed_error());
  }
  return out.flush();
}

std::uint64_t normalised_size(const ListHeader& header) {
  constexpr std::size_t kFixed =
      std::string_view("count:\nversion:\nversion_hash:\n").size() +
      kUidTextLength;
  return kFixed + decimal(header.count).size() +
         decimal(header.version).size() +
         std::uint64_t{header.count} * (kUidTextLength + 1);
}

Status update_list_file(FileSystem& system, const std::string& path,
                        OpenedList& list, const ListHeader& header,
                        const ContentWriter& write) {
  if (Status replaced =
          replace_list_content(system, list, normalised_size(header), write);
      !replaced) {
    return replaced;
  }
  print_line(Stream::Out, "Successfully updated: " + quoted_display_form(path));
  return {};
}

}  // namespace uidlist
