#include "file_budget.h"

namespace aiengine {

void FileBudget::Hold(uint64_t bytes) {
    const int64_t delta = static_cast<int64_t>(bytes) - static_cast<int64_t>(holding_);
    if (delta >= 0) {
        held_->store(bytes);
        ledger_->total.fetch_add(delta);
        if (uidLedger_ != nullptr) {
            uidLedger_->total.fetch_add(delta);
        }
    } else {
        ledger_->total.fetch_add(delta);
        if (uidLedger_ != nullptr) {
            uidLedger_->total.fetch_add(delta);
        }
        held_->store(bytes);
    }
    holding_ = bytes;
}

bool FileBudget::Take(uint64_t inflight, uint64_t kept) {
    // Sizes come from the client: in 64 bits.
    const uint64_t want = inflight > UINT64_MAX - kept ? UINT64_MAX : kept + inflight;
    if (want > perWorker_ || want > total_ || want > perUid_) {
        return false;
    }
    const uint64_t before = holding_;
    Hold(want);
    if (want > before &&
        (ledger_->total.load() > static_cast<int64_t>(total_) ||
         (uidLedger_ != nullptr && uidLedger_->total.load() > static_cast<int64_t>(perUid_)))) {
        Hold(before);
        return false;
    }
    return true;
}

void FileBudget::Settle(uint64_t kept) {
    Hold(kept);
}

}  // namespace aiengine
