#pragma once
// What an import into the certificate store may keep. A picked file may be
// anything on the server or the administrator's machine; only the PEM blocks
// that parse as the kind asked for are stored, written again by the library
// and read back before they are kept, so no other byte of the file ever
// reaches the store; a block with a byte the reader would drop (a NUL) is
// refused as damaged.
#include <string>
#include <string_view>

namespace qor::console {

// `data` read for store kind `kind` (kCertKey, kCertCrt or kCertChn):
// - a certificate or chain: every "CERTIFICATE" block that parses as an X.509
//   certificate, in the file's order; at least one;
// - a private key: the first private-key block. When it opens with
//   `pass_phrase`, and `certificate_file` holds a certificate, the key must
//   be that certificate's. An enciphered key that does not open yet (its pass
//   phrase is stored after the import) is taken as it is.
// True with `pem` set; false with `error` set to a sentence without an end
// ("The file holds no PEM certificate").
bool APP_cert_import_pem(int kind, std::string_view data, const std::string& pass_phrase,
                         const std::string& certificate_file, std::string& pem, std::string& error);

}  // namespace qor::console
