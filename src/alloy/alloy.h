// The external labels of the host's Alloy collector configuration
// (/etc/alloy/config.alloy): the one `external_labels` block is rewritten from
// the container's configuration, the file is replaced only when its text
// changes, and the "alloy" service is restarted and checked after a change.
// Everything else in the file stays byte for byte as it was.
//
// Thread-safety: no state survives a call, but two EnsureConfig calls at once
// would race on the one temporary file; the configuration intake's operation
// slot keeps them apart. The pure functions may run anywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "state/config.h"

namespace kvr::alloy {

// Label name -> value.
using LabelMap = std::map<std::string, std::string>;

struct Result {
  bool applied = false;  // the file was replaced, or the service restarted for an unchanged file
  LabelMap labels;       // empty when nothing was rendered
};

// Up to three attempts, 1 s apart; an attempt that replaced the file but
// whose restart or check failed makes the next one restart the service again.
// A container type other than "game" or "dev" is skipped (applied false, no
// error). Blocks for the restarts and the 3 s listening checks. After three
// failures returns the last attempt's error.
kvr::Result<Result> EnsureConfig(const state::Config& config);

// job, instance ("<address>:12345", IPv6 in brackets), collector, role, vmid.
// Fails with "unsupported alloy container type: %q", "missing required
// container metadata: vmid", "invalid container_ip metadata: %q", or the
// local address lookup's error when the configuration has no address.
kvr::Result<LabelMap> Labels(const state::Config& config);

// The block with its two-space indentation and a newline after every line.
std::string RenderExternalLabelsBlock(const LabelMap& labels);

// The text with its one external_labels block (from the blanks before the
// keyword, so from the start of its line when only blanks precede it,
// through the newline after its closing brace) replaced by the rendered
// block. Fails when the keyword is missing (or only
// mentioned in a comment or string) or appears twice anywhere (comments
// too), or the block has no "=", "{" or matching "}"; braces, quotes and
// "=" inside strings and comments do not count.
kvr::Result<std::string> ReplaceExternalLabelsBlock(std::string_view text, const LabelMap& labels);

}  // namespace kvr::alloy
