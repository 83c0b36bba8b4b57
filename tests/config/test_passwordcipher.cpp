// The stored password form and the installation secrets.
#include "ConfigTestDir.h"
#include "config/PasswordCipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Creates fresh secrets in a temporary folder for each test. They are also held in process-wide
// variables, which the cipher functions use, so initialising another folder changes the key for
// everything that follows.
struct CipherFixture : ::testing::Test {
    ConfigTestDir dir;
    // The check is in SetUp because a fatal failure here skips the test body, which could do
    // nothing useful without a key.
    void SetUp() override { ASSERT_EQ(APP_init_installation_secrets(dir.conf), 1); }
};

// The openssl options -K and -iv expect hex digits. Reading the bytes as unsigned keeps the shift
// within 0 to 15 for values above 127; the letter A (0x41) gives 41.
std::string hex(const std::string& s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Runs /usr/bin/openssl enc with `input` on stdin (argument vector, no shell).
bool run_openssl(const std::vector<std::string>& args, const std::string& input, std::string& output)
{
    // The first pipe carries the input to the child and the second its output back.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        // The child puts the pipe ends on stdin and stdout and then closes all four originals. If
        // it kept the write end of its own input open, it would never see the end of that input.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        // The array points into the strings of args, which stay alive until execv, and must end
        // with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("/usr/bin/openssl"));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/usr/bin/openssl", argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the buffers copied from the test process, and the 127 makes the parent return false.
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its copy of the write end, or the read loop would wait for ever after
    // the child has finished.
    close(out[1]);
    (void)!write(in[1], input.data(), input.size());
    // Closing tells openssl that the input is complete. All of it is written before any output is
    // read, so this helper is for short texts that fit the pipe buffers.
    close(in[1]);
    char buf[4096];
    ssize_t n;
    output.clear();
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Collects the child so that no zombie remains. Only a normal exit with status 0 counts as
    // success.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(CipherFixture, RoundTripsAtBlockBoundariesAsOneLine)
{
    // Each pair is a clear length and its stored length. Padding fills up to the next multiple of
    // 16 and adds a full block when the length already is one, then base64 turns every 3 bytes
    // into 4 characters: 15 becomes 16 and then 24, while 16 becomes 32 and then 44.
    const std::pair<std::size_t, std::size_t> cases[] = {{15, 24}, {16, 44}, {47, 64}, {48, 88}, {200, 280}};
    for (auto [len, b64len] : cases) {
        std::string text(len, 'p');
        text[0] = 'Z';
        std::string stored;
        ASSERT_EQ(APP_encrypt_password(text, &stored), 1) << len;
        EXPECT_EQ(stored.size(), b64len) << len;
        EXPECT_EQ(stored.find_first_of("\r\n "), std::string::npos) << "one settings line";
        std::string again;
        APP_encrypt_password(text, &again);
        EXPECT_EQ(again, stored) << "equal texts give equal stored forms";
        std::string back;
        ASSERT_EQ(APP_decrypt_password(stored, &back), 1) << len;
        EXPECT_EQ(back, text);
    }
}

TEST_F(CipherFixture, Utf8TextAndLineBreaksInsideTheStoredForm)
{
    std::string stored, back;
    ASSERT_EQ(APP_encrypt_password("p\xC3\xA4ssw\xC3\xB6rt \xE2\x82\xAC", &stored), 1);
    // Line breaks and blanks inside the stored form must be skipped, as when a long value was
    // wrapped by hand.
    std::string broken = stored.substr(0, 10) + "\r\n " + stored.substr(10);
    ASSERT_EQ(APP_decrypt_password(broken, &back), 1);
    EXPECT_EQ(back, "p\xC3\xA4ssw\xC3\xB6rt \xE2\x82\xAC");
}

TEST_F(CipherFixture, RefusalsLeaveOutUnchanged)
{
    std::string stored;
    ASSERT_EQ(APP_encrypt_password("secret-password", &stored), 1);
    std::string out = "unchanged";
    EXPECT_EQ(APP_encrypt_password("", &out), 0);
    EXPECT_EQ(APP_encrypt_password(std::string(65536, 'a'), &out), 0);
    EXPECT_EQ(APP_encrypt_password("x", nullptr), 0);
    EXPECT_EQ(APP_decrypt_password("", &out), 0);
    // The 15-byte password is stored as 24 characters. Without the last four, 15 bytes are left,
    // which is not a whole cipher block.
    EXPECT_EQ(APP_decrypt_password(stored.substr(0, stored.size() - 4), &out), 0) << "cut short";
    std::string tampered = stored;
    // Swaps one base64 letter for another, so the form still decodes and only the ciphertext
    // differs. The damaged block may by chance end in valid padding, so either return value is
    // accepted, but not the original text.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    std::string t_out = "unchanged";
    int r = APP_decrypt_password(tampered, &t_out);
    if (r == 1) {
        EXPECT_NE(t_out, "secret-password") << "a tampered form never yields the original";
    }
    EXPECT_EQ(APP_decrypt_password(stored, nullptr), 0);
    // Covers all the refusals above that were given out, so it has to stand before the next call,
    // which succeeds and overwrites it.
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(APP_encrypt_password(std::string(65535, 'a'), &out), 1) << "65,535 bytes still fit";
}

TEST_F(CipherFixture, AnotherInstallationCannotReadIt)
{
    std::string stored;
    ASSERT_EQ(APP_encrypt_password("0123456789abcdef0123", &stored), 1);
    // The stored form carries no check of its key: under another key the
    // padding still comes out valid about once in 256 tries, and the clear
    // text is then noise. It is never the password, and nearly always refused.
    int refused = 0;
    // Each round installs new secrets over the current ones, while the stored form was made under
    // the fixture's key before the loop.
    for (int i = 0; i < 8; ++i) {
        ConfigTestDir other;
        ASSERT_EQ(APP_init_installation_secrets(other.conf), 1);
        std::string out = "unchanged";
        if (APP_decrypt_password(stored, &out) == 0) {
            EXPECT_EQ(out, "unchanged");
            ++refused;
        } else {
            EXPECT_NE(out, "0123456789abcdef0123");
        }
    }
    // Chance acceptance is rare but possible, so two of the eight rounds may go through without
    // failing the test.
    EXPECT_GE(refused, 6);
}

TEST_F(CipherFixture, SecretsAreKeptPrivateAndStable)
{
    const std::string path = dir.conf + "/" + qor::kInstallationSecretsFile;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key = s_cipher_key.get(), iv = s_cipher_iv.get();
    // AES-256 takes a key of 32 bytes, and CBC an initialisation vector of one 16-byte block.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(iv.size(), 16u);
    EXPECT_EQ(s_master_ca_key_pass.get().size(), 40u);
    EXPECT_NE(s_master_ca_key_pass.get(), s_own_ca_key_pass.get());
    for (char c : key + iv) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    const std::string before = dir.read(path);
    // A second start must read the existing file. New secrets would make every password stored so
    // far unreadable.
    ASSERT_EQ(APP_init_installation_secrets(dir.conf), 1);
    EXPECT_EQ(s_cipher_key.get(), key) << "an installation keeps its secrets";
    EXPECT_EQ(dir.read(path), before);
}

TEST_F(CipherFixture, OpensslCommandLineReadsAndWritesTheStoredForm)
{
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/openssl not installed";
    // The key and vector are passed directly, so openssl derives nothing from a passphrase and
    // adds no salt. That is why its output can be compared with the stored form character by
    // character. The options -a and -A select base64 on a single line.
    const std::vector<std::string> base = {"enc", "-aes-256-cbc", "-a", "-A", "-K", hex(s_cipher_key.get()),
                                           "-iv", hex(s_cipher_iv.get())};
    for (std::size_t len : {15u, 16u, 47u, 48u}) {
        std::string text(len, 'q');
        std::string stored, clear;
        ASSERT_EQ(APP_encrypt_password(text, &stored), 1);
        auto dec = base;
        // Inserted after the command and the cipher name; the shared list without it encrypts.
        dec.insert(dec.begin() + 2, "-d");
        ASSERT_TRUE(run_openssl(dec, stored + "\n", clear)) << len;
        EXPECT_EQ(clear, text) << len;

        std::string from_cli, back;
        ASSERT_TRUE(run_openssl(base, text, from_cli)) << len;
        while (!from_cli.empty() && (from_cli.back() == '\n' || from_cli.back() == '\r')) from_cli.pop_back();
        EXPECT_EQ(from_cli, stored) << len;
        ASSERT_EQ(APP_decrypt_password(from_cli, &back), 1);
        EXPECT_EQ(back, text);
    }
}

TEST(PasswordCipherNoKey, RefusesWithoutInstalledSecrets)
{
    // Earlier tests may have left secrets in these variables, so they are emptied. The test does
    // not use CipherFixture, whose SetUp would install new ones.
    s_cipher_key = "";
    s_cipher_iv = "";
    std::string out = "unchanged";
    EXPECT_EQ(APP_encrypt_password("x", &out), 0);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(CipherFixture, LoaderDerivesClearPasswords)
{
    std::string stored;
    ASSERT_EQ(APP_encrypt_password("relay-secret", &stored), 1);
    // The loader deciphers each shadow value into the matching key ending in PASS. The second
    // value contains characters outside base64, so it cannot be deciphered, and that must not
    // disturb the first.
    dir.write_config("SMTP_EXTRELAY_PASSWORDSHADOW=" + stored + "\r\nLDAP_INTEGRATION_PASSWORDSHADOW=garbage!!\r\n");
    APP_load_config_ini();
    EXPECT_EQ(cmap_config.value("SMTP_EXTRELAY_PASS"), "relay-secret");
    EXPECT_EQ(cmap_config.value("LDAP_INTEGRATION_PASS"), "") << "a form that does not decipher gives an empty password";
}

TEST_F(CipherFixture, ClearRelayPasswordIsStoredEnciphered)
{
    // Written by hand in clear (with an empty shadow line, as a copied file
    // may hold): the file keeps only the enciphered form, the clear text
    // stays in memory.
    dir.write_config("SMTP_EXTRELAY_USER=relay-user\r\nSMTP_EXTRELAY_PASSWORDSHADOW=\r\n"
                     "SMTP_EXTRELAY_PASS=s3cret=with=equals\r\nSMTP_EXTRELAY_PORT=587\r\n");
    APP_load_config_ini();
    // The value contains equals signs itself, so only the first one on the line may separate it
    // from its key.
    EXPECT_EQ(cmap_config.value("SMTP_EXTRELAY_PASS"), "s3cret=with=equals");
    const std::string file = dir.read_config();
    EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
    EXPECT_EQ(file.find("SMTP_EXTRELAY_PASS="), std::string::npos) << file;
    const std::string key = "SMTP_EXTRELAY_PASSWORDSHADOW=";
    const std::size_t at = file.find(key);
    ASSERT_NE(at, std::string::npos) << file;
    // The empty shadow line must be filled in and not joined by a second one, which would leave
    // two values for one key.
    EXPECT_EQ(file.find(key, at + 1), std::string::npos) << "one shadow line";
    std::string clear;
    // Cuts out the text between the key and the end of its line, then deciphers it to show that
    // the file holds the same password.
    APP_decrypt_password(file.substr(at + key.size(), file.find("\r\n", at) - at - key.size()), &clear);
    EXPECT_EQ(clear, "s3cret=with=equals");
    EXPECT_NE(file.find("SMTP_EXTRELAY_USER=relay-user\r\n"), std::string::npos);
    EXPECT_NE(file.find("SMTP_EXTRELAY_PORT=587\r\n"), std::string::npos);
    // Loaded again: nothing changes.
    APP_load_config_ini();
    // The second load finds only the enciphered form and must recover the password from it without
    // rewriting the file differently.
    EXPECT_EQ(dir.read_config(), file);
    EXPECT_EQ(cmap_config.value("SMTP_EXTRELAY_PASS"), "s3cret=with=equals");
}
