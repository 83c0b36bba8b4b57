/*
 * Finds the console's embedded pages by exact served path, using a linear scan, and derives the
 * content type sent with them from the path's ending.
 */
#include "console/Resources.h"

namespace qor::console {

const EmbeddedFile* find_embedded_file(std::string_view path)
{
    for (const EmbeddedFile& f : embedded_files())
        if (f.path == path) return &f;
    return nullptr;
}

std::string_view embedded_content_type(std::string_view path)
{
    // Endings match case-sensitively, so "/res/a.PNG" gets the octet-stream default.
    auto ends = [&](std::string_view tail) {
        return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace qor::console
