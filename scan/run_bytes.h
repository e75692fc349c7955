#pragma once

#include <cstdint>
#include <vector>

#include "scan/file_bytes.h"
#include "scan/sector_list.h"
#include "source/sector_source.h"

namespace snapsalvage {

// A settled run's file read again from the source, slice by slice, for a
// check that streams. It reads the source directly, never through the
// scan's read-ahead, so a check may run on another thread beside the scan:
// the sectors were readable when the carver took them, and one that no
// longer is fails the check.
class RunBytes final : public FileBytes {
 public:
  RunBytes(SectorSource& source, SectorList sectors, int64_t bytesPerSector, int64_t length);
  int64_t Size() const override { return length_; }
  int64_t ReadAt(int64_t at, uint8_t* out, int64_t count) override;
  bool Failed() const override { return failed_; }

 private:
  // Fills the slice with the bytes from file offset `at`; false on a failure.
  bool Refill(int64_t at);

  SectorSource& source_;
  const SectorList sectors_;
  const int64_t bytesPerSector_;
  const int64_t length_;
  std::vector<uint8_t> slice_;
  int64_t sliceStart_ = 0;
  int64_t sliceLength_ = 0;
  bool failed_ = false;
};

}  // namespace snapsalvage
