#pragma once
// Fingerprints of files a size cap withheld: read and hashed, not stored, within a
// ceiling per file and a byte budget per run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "collector/records.h"
#include "collector/size_cap.h"
#include "collector/view.h"
#include "doublestar/fs.h"

namespace qn::collector {

inline constexpr std::int64_t kHashWithheldCeiling = std::int64_t{2} << 30;
inline constexpr std::int64_t kHashWithheldBudget = std::int64_t{4} << 30;

// The verdict on one withheld file.
struct WithheldHash {
    std::string status;  // hashed, changed_while_hashed, over_ceiling, budget_reached, not_read, failed
    std::string sum;     // lower-case hex SHA-256, or empty
    std::int64_t bytes = 0;
    std::string reason;
    std::string by;
    std::string via, check;  // how it was read, when not through the operating system
};

// How the file is reached: the view's open, the raw NTFS open (empty when the view has
// none) and a fresh stat for the change check.
struct HashAccess {
    std::function<Result<std::unique_ptr<Reader>>()> open;
    std::function<Result<std::unique_ptr<Reader>>()> open_raw;
    std::function<Result<doublestar::FileInfo>()> restat;
    // The read buffer, reused from file to file; a fresh one when null.
    std::vector<std::uint8_t>* buffer = nullptr;
};

// A sharing or lock violation anywhere in the error's chain.
bool IsLockViolation(const Error& e);

// Hashes one withheld file of the stat's size and time; `run_bytes` is the run's count of
// bytes read for hashes, updated. `path` only names the file in the log.
WithheldHash HashWithheldFile(const std::string& path, std::int64_t size, Time mtime, std::int64_t& run_bytes,
                              const HashAccess& access, std::int64_t ceiling = kHashWithheldCeiling,
                              std::int64_t budget = kHashWithheldBudget);

// Counts the verdict in the tally, logs it when `log_it`, and writes it on the record.
void RecordWithheldHash(File& f, const std::string& path, const WithheldHash& h, HashTally& tally, double seconds,
                        bool log_it);

}  // namespace qn::collector
