#pragma once
// The scan's workers as a dataset read borrows them (`ScanMorsels`): the morsels of one read, a
// stored chunk each, read on the statement's thread and the process's query workers, and put
// back together in morsel order.

#include <memory>

#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {

/// Whether a read through `builder` feeding `sink` (none: the rows are returned) is read by
/// morsels (`scan_morsels`): not with a TOP filter or identity columns, whose rows a read for a
/// change or the order's bound decide as they come; with a sink only where it takes morsels,
/// and then at any number of workers, so that a grouping's sums are added alike at one thread
/// and at eight; with none only where more than one thread may read.
[[nodiscard]] bool reads_by_morsels(const QueryEnv& env, const ScanRowBuilder& builder, const RowSink* sink);

/// The morsels of one read through `builder` (kept until the read ends), on up to `env.workers`
/// threads. Where the builder feeds a sink (`builder.feed`), each morsel feeds a sink of its own
/// (`RowSink::morsel_sink`) through a copy of the builder, merged into `sink` in morsel order with
/// its rows counted and sampled by the builder's feed; or, where the sink takes them so
/// (`RowSink::morsels_by_threads`), each thread's morsels feed one sink of that thread's, held by
/// `sink`. `env` and `sink` must outlive the read.
[[nodiscard]] std::shared_ptr<ScanMorsels> scan_morsels(const QueryEnv& env,
                                                        std::shared_ptr<const ScanRowBuilder> builder, RowSink* sink);

}  // namespace tabrix::query
