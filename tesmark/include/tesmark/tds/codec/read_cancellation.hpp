#pragma once
// How a wait for answer bytes is ended from outside the task that waits: shared by the readers
// that wait (`PacketReader`) and the transport whose socket reads they wait on.

#include <boost/asio/cancellation_signal.hpp>

namespace tesmark {

/// A wait ended from outside the task that waits, without a task of its own for it: the canceller
/// sets `*cancelled`, then emits on the signal behind `slot`. The socket reads bind the slot, and
/// the flag is looked at before each of them: a cancellation that comes while no read is in
/// flight (one has completed and its coroutine is not yet resumed) finds nothing to cancel, and
/// the flag still ends the wait at the next read. Nothing is cancelled without a flag.
struct ReadCancellation {
  boost::asio::cancellation_slot slot;
  const bool* cancelled = nullptr;
};

}  // namespace tesmark
