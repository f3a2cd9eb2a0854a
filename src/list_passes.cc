#include "list_passes.h"

#include <memory>
#include <variant>

#include "list_update.h"
#include "platform/thread.h"
#include "set_hash_fold.h"

namespace uidlist {
namespace {

RunError out_of_memory() {
  return RunError::from_kind(RunErrorKind::OutOfMemory);
}

}  // namespace

SecondPass second_pass_for(const OpenedList& list) {
  return list.identity.regular ? SecondPass::ReadAgain : SecondPass::FromMemory;
}

template <typename Fold>
inline std::expected<FirstReading, ReadFault> ListPasses::read_first_with(
    Fold& fold) {
  LineStream lines(list_, buffer_size_);
  const bool keep = second_ == SecondPass::FromMemory;
  // Inline in the reading loop, the fold's step and all: through a call,
  // the chain's running value would go through memory at every uid.
  // The digest a local until the end, for the same reason.
  UidDigest digest;
  const auto on_uid = [&](Uid128 uid) __attribute__((always_inline))->Status {
    fold.add(uid);
    digest.add(uid);
    if (keep && !kept_.push_back(uid)) return std::unexpected(out_of_memory());
    return {};
  };
  const auto header = read_list(lines, on_uid);
  digest.set_end_offset(lines.offset());
  first_digest_ = digest;
  const SetHash hash = fold.finish();
  if (Status whole = lines.finish(); !whole) {
    return std::unexpected(whole.error());
  }
  if (!header) return std::unexpected(header.error());
  first_header_ = *header;
  return FirstReading{*header, hash};
}

// On one processor a worker thread would only take turns with the main
// one; the fold there runs on the reading thread, interleaved with it.
std::expected<FirstReading, ReadFault> ListPasses::read_first() {
  if (!may_run_on_several_processors()) {
    InterleavedFold fold;
    return read_first_with(fold);
  }
  const std::unique_ptr<SetHashFold> fold = SetHashFold::create();
  if (!fold) return std::unexpected(out_of_memory());
  return read_first_with(*fold);
}

Status ListPasses::write_new_content(BufferedWriter& out,
                                     const ListHeader& header) {
  if (second_ == SecondPass::FromMemory) {
    return write_normalised_list(out, header, kept_.view());
  }
  return write_read_again(out, header);
}

Status ListPasses::write_read_again(BufferedWriter& out,
                                    const ListHeader& header) {
  if (Status written = write_normalised_header(out, header); !written) {
    return written;
  }
  if (Status read = read_again([&](Uid128 uid) -> Status {
        return write_normalised_uid_line(out, uid) ? Status{}
                                                   : out.flush_error();
      });
      !read) {
    return read;
  }
  return out.flush();
}

Status ListPasses::check_unchanged() {
  if (second_ == SecondPass::FromMemory) return {};
  return read_again([](Uid128) -> Status { return {}; });
}

template <typename OnUid>
Status ListPasses::read_again(const OnUid& on_uid) {
  if (Status rewound = list_.rewind(); !rewound) return rewound;
  LineStream lines(list_, buffer_size_);
  UidDigest digest;
  const auto again = read_list(lines, [&](Uid128 uid) -> Status {
    digest.add(uid);
    return on_uid(uid);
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
  if (lines.failure() || !again || *again != first_header_ ||
      digest != first_digest_) {
    return std::unexpected(list_changed_error());
  }
  return {};
}

}  // namespace uidlist
