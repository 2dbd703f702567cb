// libarchive, open only while an extraction runs (see dynlib.h: its ICU and
// XML dependencies would otherwise weigh on the agent between provisioning
// runs). Callers use the library's own types and constants through these
// function pointers, for as long as they hold the lease. Thread-safe.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "core/dynlib.h"
#include "core/error.h"

namespace kvr {

struct ArchiveApi {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_filetype) entry_filetype;
};

using ArchiveLease = OnDemandLibrary<ArchiveApi>::Lease;
// The bound library, open until the last lease goes. Fails with
// "load libarchive.so.13: ..." when the library cannot be opened.
Result<ArchiveLease> LeaseArchiveApi();

}  // namespace kvr
