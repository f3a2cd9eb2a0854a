#include "list_passes.h"

#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "list_update.h"
#include "platform/thread.h"
#include "processor_kind.h"
#include "set_hash_fold.h"

namespace uidlist {
namespace {

// Whether the processor runs AVX2 and the system keeps its registers:
// asked of the processor, never assumed from the build.
[[maybe_unused]] bool processor_has_avx2() {
#if UIDLIST_SSE2
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

std::span<const FirstPassKernel* const> runnable_first_pass_kernels() {
  static const auto kernels = [] {
    std::array<const FirstPassKernel*, 2> found{};
    std::size_t count = 0;
#if UIDLIST_AVX2_KERNEL
    if (processor_has_avx2()) found[count++] = &kFirstPassKernelAvx2;
#endif
#if UIDLIST_SSE2
    found[count++] = &kFirstPassKernelX86_64;
#else
    found[count++] = &kFirstPassKernelPortable;
#endif
    return std::pair{found, count};
  }();
  return {kernels.first.data(), kernels.second};
}

const FirstPassKernel& first_pass_kernel() {
  static const FirstPassKernel& chosen = *runnable_first_pass_kernels()[0];
  return chosen;
}

SecondPass second_pass_for(const OpenedList& list) {
  return list.state.regular ? SecondPass::ReadAgain : SecondPass::FromMemory;
}

UidLinesRead ListPasses::read_uids(LineStream& lines, std::uint32_t count,
                                   UidSequence* keep) {
  const FirstPassKernel& kernel = first_pass_kernel();
  batches_on_worker_ = 0;
  // On one processor a worker thread would only take turns with the main
  // one, and for less than a batch it would have nothing to do. On three
  // or more a hashing thread between the two hashes every batch, so that
  // neither the reading nor the chain waits for the hashing.
  const unsigned processors = processors_to_run_on();
  if (count >= UidBatchRing::kBatchSize && processors >= 2) {
    if (const auto worker = SetHashWorker::start(
            kernel.fold_batches,
            processors >= 3 ? kernel.hash_batches : nullptr)) {
      auto outcome =
          kernel.read_and_hand_on(lines, count, keep, worker->ring());
      const FoldedUids folded = worker->finish();
      batches_on_worker_ = worker->ring().given_back().get();
      threads_ = worker->hashing_thread() ? 3 : 2;
      return {std::move(outcome), folded};
    }
  }
  threads_ = 1;
  return kernel.read_and_fold(lines, count, keep);
}

std::expected<FirstReading, ReadFault> ListPasses::read_first() {
  UidSequence* const keep =
      second_ == SecondPass::FromMemory ? &kept_ : nullptr;
  LineStream lines(list_, buffer_size_);
  const auto header = read_list_header(lines);
  UidLinesRead uids;
  if (header) uids = read_uids(lines, header->count, keep);
  uids.folded.digest.end_offset = lines.offset();
  first_digest_ = uids.folded.digest;
  if (Status whole = lines.finish(); !whole) {
    return std::unexpected(whole.error());
  }
  if (!header) return std::unexpected(header.error());
  if (!uids.outcome) return std::unexpected(uids.outcome.error());
  first_header_ = *header;
  return FirstReading{*header, uids.folded.hash};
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

Status ListPasses::check_read_again() {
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
  digest.end_offset = lines.offset();
  if (lines.failure() || !again || *again != first_header_ ||
      digest != first_digest_) {
    return std::unexpected(list_changed_error());
  }
  return {};
}

}  // namespace uidlist
