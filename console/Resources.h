#pragma once
// The console's pages, scripts and style sheets, compiled into the
// executable at build time (resources/ and the pinned npm page libraries)
// and served at stable paths under "/res/".
#include <span>
#include <string_view>

namespace qor::console {

struct EmbeddedFile {
    std::string_view path;  // served path, "/res/main.html"
    std::string_view body;
};

// Every embedded file (generated source).
std::span<const EmbeddedFile> embedded_files();
// The file served at `path`; null when there is none.
const EmbeddedFile* find_embedded_file(std::string_view path);
// The content type of a served path, from its ending.
std::string_view embedded_content_type(std::string_view path);

}  // namespace qor::console
