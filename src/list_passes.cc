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

// Pass 1's work on each uid: the set hash's fold, the digest, and the uid
// kept when pass 2 cannot read the list again. A value of the reading
// function's own, its fold and digest too, with add inlined in the
// reading loop: through a pointer, the chain's running value would go
// through memory at every uid.
template <typename Fold>
class FoldingTaker {
 public:
  FoldingTaker(Fold& fold, UidSequence* keep) : fold_(fold), keep_(keep) {}

  [[gnu::always_inline]] Status operator()(Uid128 uid) {
    fold_.add(uid);
    digest_.add(uid);
    if (keep_ != nullptr && !keep_->push_back(uid)) {
      return std::unexpected(out_of_memory());
    }
    return {};
  }
  [[nodiscard]] UidDigest digest() const { return digest_; }
  [[nodiscard]] SetHash finish() { return fold_.finish(); }

 private:
  Fold& fold_;
  UidDigest digest_;
  UidSequence* keep_;
};

#if UIDLIST_AVX2
// Pass 1 on one processor with AVX2 (Avx2Fold). take_plain_lines is the
// reading loop for the lines in the tool's own form, compiled for AVX2
// with the fold, the decoding and the digest inlined in it and held in
// locals; every other line comes through operator(), a call. Its loop is
// the reader's take_plain_lines written again, not that template called:
// code compiled for any x86-64 (the template, a lambda) cannot have the
// AVX2 fold inlined in it. Regular files only: nothing is kept.
class Avx2Taker {
 public:
  [[gnu::target("avx2")]] Status operator()(Uid128 uid) {
    fold_.add(UidInRegister::of(uid));
    digest_.add(uid);
    return {};
  }
  [[gnu::target("avx2")]] void take_plain_lines(const char*& p, const char* end,
                                                std::uint32_t& left);
  [[nodiscard]] UidDigest digest() const { return digest_; }
  [[nodiscard]] SetHash finish() { return fold_.finish(); }

 private:
  Avx2Fold fold_;
  UidDigest digest_;
};

void Avx2Taker::take_plain_lines(const char*& p, const char* end,
                                 std::uint32_t& left) {
  Avx2Fold fold = fold_;
  UidDigest digest = digest_;
  const char* at = p;
  std::uint32_t to_take = left;
  while (to_take != 0) {
    const std::size_t length = plain_uid_line_length(at, end);
    if (length == 0) break;
    const std::optional<UidInRegister> uid = decode_plain_digits_avx2(at);
    if (!uid) break;
    at += length;
    --to_take;
    fold.add(*uid);
    digest.add(uid->uid());
  }
  fold_ = fold;
  digest_ = digest;
  p = at;
  left = to_take;
}
#endif

}  // namespace

SecondPass second_pass_for(const OpenedList& list) {
  return list.identity.regular ? SecondPass::ReadAgain : SecondPass::FromMemory;
}

template <typename Taker>
inline std::expected<FirstReading, ReadFault> ListPasses::read_first_with(
    Taker& taker) {
  LineStream lines(list_, buffer_size_);
  const auto header = read_list(lines, taker);
  UidDigest digest = taker.digest();
  digest.set_end_offset(lines.offset());
  first_digest_ = digest;
  const SetHash hash = taker.finish();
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
  UidSequence* const keep =
      second_ == SecondPass::FromMemory ? &kept_ : nullptr;
  if (!may_run_on_several_processors()) {
#if UIDLIST_AVX2
    if (keep == nullptr && processor_has_avx2()) {
      Avx2Taker taker;
      return read_first_with(taker);
    }
#endif
    InterleavedFold fold;
    FoldingTaker taker(fold, keep);
    return read_first_with(taker);
  }
  const std::unique_ptr<SetHashFold> fold = SetHashFold::create();
  if (!fold) return std::unexpected(out_of_memory());
  FoldingTaker taker(*fold, keep);
  return read_first_with(taker);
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
