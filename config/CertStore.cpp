/*
 * Turns a domain or common name and a file kind into a path inside the certificate store.
 * APP_get_cert_path first reduces the name to its store form, then checks the finished file name
 * and looks it up in the folder. Nothing is cached, so each lookup asks for the folder setting
 * again.
 */
#include "config/CertStore.h"

#include "core/AppState.h"
#include "core/Text.h"
#include "platform/PathResolver.h"

std::string APP_cert_store_folder()
{
    std::string folder = APP_folder("CERTSTORE");
    if (folder.empty()) {
        std::string conf = APP_folder("CONF");
        if (!conf.empty()) folder = conf + "/CERTSTORE";
    }
    return folder;
}

std::string APP_cert_store_name(std::string name)
{
    bool high = false;
    for (unsigned char c : name)
        if (c >= 0x80) high = true;
    if (high) {
        std::string ascii;
        if (UTL_str_idn_to_ascii(name, ascii)) name = ascii;
    }
    // The length test keeps a bare "*." as it stands instead of emptying it; "*.example.org"
    // becomes "example.org".
    if (name.size() > 2) {
        std::string out;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '*' && i + 1 < name.size() && name[i + 1] == '.') {
                ++i;
                continue;
            }
            out += name[i];
        }
        name = out;
    }
    return name;
}

std::string APP_get_cert_path(std::string name, int kind)
{
    // Indexed by kind, so the order must follow CertStoreFileKind. Kinds 4, 6 and 7 must never
    // reach the index: 4 is null here, 6 and 7 lie past the end.
    static const char* const ext[] = {".key", ".crt", ".pwd", ".chn", nullptr, ".csr"};
    if (kind < 0 || kind > 7 || kind == kCertNone) return {};
    name = APP_cert_store_name(std::move(name));
    if (kind == kCertName) return name;
    std::string file = kind == kCertBase ? name : name + ext[kind];
    // A name with a separator, "..", or a control character would leave the
    // store or name a strange file: it has no store path.
    if (!qor::path_component_is_safe(file) || APP_cert_store_folder().empty()) return {};
    return qor::resolve_path_ci(APP_cert_store_folder(), file);
}
