/*
 * Fills a table with the libarchive functions for reading a gzip-compressed tar from a descriptor,
 * and hands it out through counted leases.
 */
#include "core/archive_api.h"

namespace kvr {

namespace {

Result<ArchiveApi> bindArchive(const DynamicLibrary& lib) {
  ArchiveApi api{};
  // The list is built before the loop starts, so each symbol is looked up and stored in api first;
  // the loop then returns the earliest failure in list order.
  for (auto bound : {lib.Bind("archive_read_new", api.read_new), lib.Bind("archive_read_free", api.read_free),
                     lib.Bind("archive_read_support_filter_gzip", api.read_support_filter_gzip),
                     lib.Bind("archive_read_support_format_tar", api.read_support_format_tar),
                     lib.Bind("archive_read_open_fd", api.read_open_fd),
                     lib.Bind("archive_read_next_header", api.read_next_header),
                     lib.Bind("archive_read_data", api.read_data), lib.Bind("archive_error_string", api.error_string),
                     lib.Bind("archive_entry_pathname", api.entry_pathname),
                     lib.Bind("archive_entry_perm", api.entry_perm),
                     lib.Bind("archive_entry_hardlink", api.entry_hardlink),
                     lib.Bind("archive_entry_filetype", api.entry_filetype)}) {
    if (!bound) return Fail(bound.error());
  }
  return api;
}

}  // namespace

Result<ArchiveLease> LeaseArchiveApi() {
  // One static instance, so callers share a single use count. Constructing it opens nothing; the
  // first Acquire does.
  static OnDemandLibrary<ArchiveApi> library("libarchive.so.13", bindArchive);
  return library.Acquire();
}

}  // namespace kvr
