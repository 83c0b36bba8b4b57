// PasswordShadow cipher and the installation secrets.
#include "config/PasswordCipher.h"

#include "config/KeyValueFile.h"
#include "core/FileSystem.h"

#include <openssl/rand.h>

#include <memory>
#include <sys/stat.h>

// Loads or creates four installation secrets and uses two of them, the key and the IV, to turn
// passwords into one base64 line and back. APP_init_installation_secrets must fill the shared
// texts first: until then key_material fails and both directions return 0. Encryption runs through
// APP_cipher_buffer and then base64, while decryption filters the base64, restores its padding,
// deciphers and cuts the text at the first zero byte. Output parameters are assigned only after
// the last step that can fail.
qor::SharedText s_cipher_key;
qor::SharedText s_cipher_iv;
std::atomic<int> i_cipher_alt_key{0};
qor::SharedText s_master_ca_key_pass;
qor::SharedText s_own_ca_key_pass;

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kIvLength = 16;
constexpr std::size_t kPassLength = 40;  // CA pass phrases: at most 63 bytes

// `n` characters of [A-Za-z0-9] from RAND_bytes; empty when the generator fails.
std::string random_ascii(std::size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    unsigned char buf[64];
    while (out.size() < n) {
        if (RAND_bytes(buf, sizeof buf) != 1) return {};
        for (unsigned char b : buf) {
            // 256 is 4 * 62 + 8, so without this skip the bytes 248 to 255 would give "A" to "H" a
            // fifth chance each, against four for the other characters.
            if (b >= 248) continue;  // 248 = 4 * 62: keeps the choice uniform
            out.push_back(alphabet[b % 62]);
            if (out.size() == n) break;
        }
    }
    return out;
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// False unless both secrets have their exact length. OpenSSL receives bare pointers and reads 32
// and 16 bytes whatever the strings hold, so a shorter one would be read past its end.
bool key_material(std::string& key, std::string& iv)
{
    key = s_cipher_key.get();
    iv = s_cipher_iv.get();
    return key.size() == kKeyLength && iv.size() == kIvLength;
}

bool is_b64(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

int APP_init_installation_secrets(const std::string& conf_folder)
{
    if (conf_folder.empty()) return 0;
    const std::string path = conf_folder + "/" + qor::kInstallationSecretsFile;
    struct Want {
        const char* key;
        std::size_t length;
        qor::SharedText* target;
    };
    const Want wants[] = {
        {"CIPHER_KEY", kKeyLength, &s_cipher_key},
        {"CIPHER_IV", kIvLength, &s_cipher_iv},
        {"MASTER_CA_KEY_PASS", kPassLength, &s_master_ca_key_pass},
        {"OWN_CA_KEY_PASS", kPassLength, &s_own_ca_key_pass},
    };
    // Both processes may start at once on a fresh installation: the check
    // and the creation happen under the configuration-folder lock, so the
    // second one reads what the first one made.
    qor::ConfigFileLock lock(conf_folder);
    std::string text;
    std::vector<qor::KeyValueEntry> entries;
    if (qor::kvf_read_file(path, text)) entries = qor::kvf_parse(text, qor::KeyValueFlavor::record);
    bool added = false;
    int ok = 1;
    for (const Want& w : wants) {
        std::string value;
        // The last entry with a key wins, so a value appended below takes precedence over an
        // earlier empty entry of the same name.
        for (const auto& e : entries)
            if (e.key == w.key) value = e.value;
        if (value.size() != w.length) {
            if (!value.empty()) {
                // A secret of the wrong length is kept as found (stored
                // values depend on it); the cipher refuses to use it.
                ok = 0;
                // The odd value is still published. For the key or IV, key_material then fails on
                // its length, so passwords are neither written nor read under a different secret.
                w.target->set(value);
                continue;
            }
            value = random_ascii(w.length);
            if (value.empty()) {
                ok = 0;
                continue;
            }
            entries.push_back({w.key, value, {}});
            added = true;
        }
        w.target->set(value);
    }
    // The file is rewritten only when something was generated. The targets are already set by
    // then, so a failed write changes the result, not the values in memory.
    if (added && !UTL_fs_write_to_file(qor::kvf_format(entries, true), path, 0600)) ok = 0;
    ::chmod(path.c_str(), 0600);
    i_cipher_alt_key = 0;
    return ok;
}

bool APP_cipher_buffer(EVP_CIPHER_CTX* ctx, const unsigned char* data, std::size_t length,
                       std::vector<unsigned char>& out)
{
    if (!ctx || !data || length == 0 || length > 65535) return false;
    const int block = EVP_CIPHER_CTX_get_block_size(ctx);
    if (block <= 0 || block >= 65536) return false;
    // Padding adds 1 to a whole block, so the output is at most the next multiple of the block
    // size above the input. For 20 bytes and a block of 16 that is 32, and the buffer gets 32 + 64
    // = 96.
    std::vector<unsigned char> buf((length / block + 1) * block + 64, 0);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx, buf.data(), &n1, data, static_cast<int>(length)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx, buf.data() + n1, &n2) != 1) return false;
    buf.resize(static_cast<std::size_t>(n1 + n2));
    out = std::move(buf);
    return true;
}

// Empty text gives 0 because APP_cipher_buffer rejects a length of zero, so a caller has to treat
// "no password" separately.
int APP_encrypt_password(std::string text, std::string* out)
{
    if (!out) return 0;
    std::string key, iv;
    if (!key_material(key, iv)) return 0;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return 0;
    std::vector<unsigned char> enc;
    if (!APP_cipher_buffer(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), enc))
        return 0;
    // One base64 line: a settings value must never be split over two lines.
    std::string b64(4 * ((enc.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock also writes a closing zero byte that its result does not count, hence the
    // extra 1 above. 16 enciphered bytes need 25 and return 24.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), enc.data(), static_cast<int>(enc.size()));
    if (n < 0) return 0;
    b64.resize(static_cast<std::size_t>(n));
    *out = std::move(b64);
    return 1;
}

int APP_decrypt_password(std::string text, std::string* out)
{
    if (!out || text.empty()) return 0;
    std::string clean;
    clean.reserve(text.size() + 3);
    for (unsigned char c : text)
        if (is_b64(c)) clean.push_back(static_cast<char>(c));
    // Four base64 characters carry three bytes, so a remainder of one holds only six bits and
    // cannot come from a complete text.
    if (clean.empty() || clean.size() % 4 == 1) return 0;
    std::size_t pad = (4 - clean.size() % 4) % 4;
    clean.append(pad, '=');
    std::vector<unsigned char> raw(clean.size() / 4 * 3 + 16, 0);
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    // EVP_DecodeBlock counts padding as data. A 16-byte block arrives as 22 characters, gets pad
    // 2, decodes to 18 and is cut back to 16; left uncut, the extra bytes would break the block
    // length.
    if (n < 0 || static_cast<std::size_t>(n) < pad) return 0;
    raw.resize(static_cast<std::size_t>(n) - pad);

    std::string key, iv;
    if (!key_material(key, iv)) return 0;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return 0;
    const int block = EVP_CIPHER_CTX_get_block_size(ctx.get());
    if (block <= 0 || block > 65535 || raw.empty() || raw.size() > 65536 + 16) return 0;
    std::vector<unsigned char> plain(raw.size() + static_cast<std::size_t>(block) + 65, 0);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, raw.data(), static_cast<int>(raw.size())) != 1) return 0;
    // The padding is checked here, so a wrong key or damaged text usually fails at this call,
    // before *out is touched.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) != 1) return 0;
    std::string clear(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(n1 + n2));
    // The clear text ends at its first zero byte.
    std::size_t nul = clear.find('\0');
    if (nul != std::string::npos) clear.resize(nul);
    // Must follow the copy into clear, since it overwrites the buffer that the copy is made from.
    OPENSSL_cleanse(plain.data(), plain.size());
    *out = std::move(clear);
    return 1;
}
