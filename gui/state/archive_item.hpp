// One line of the Restore page's archive list: an archive of the selected snapshot and the name
// it is shown by. The page's browser builds the list; the mount flow takes one item.
#pragma once

#include <string>

namespace corvanta::browser {

struct ArchiveBrowseItem {
    std::string archive;  // as the backup client names it, ending in ".pxar"
    std::string label;    // the row's title: a backup path, "Pre-backup staging", or "/" + name

    friend bool operator==(const ArchiveBrowseItem&, const ArchiveBrowseItem&) = default;
};

}  // namespace corvanta::browser
