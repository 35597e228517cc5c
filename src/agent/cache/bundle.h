#pragma once

#include <string>

#include "agent/cache/cache.h"
#include "agent/cache/downloader.h"
#include "agent/cache/mime_table.h"

namespace orvane::cache {

// Unpacks the ZIP archive into `target` (a new folder named `id`) and returns
// the bundle's entries: the bundle under `url`, then one per item below the
// folder that holds its only "index.html". Members that would land outside
// `target` (absolute names, "..", links) and archives beyond the bounds of
// `options` are refused before anything is written.
Result<EntryMap> Unzip(const std::string& url, const std::string& archive, const std::string& target,
                       const std::string& id, const DownloaderOptions& options, const MimeTable& mime);

}  // namespace orvane::cache
