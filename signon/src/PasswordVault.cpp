/*
 * Implements PasswordVault with libsodium's XChaCha20-Poly1305 AEAD. seal loads the key file, or
 * creates it when reading fails, then encrypts the secret with the owner as associated data. It
 * returns kPrefix followed by the base64 of nonce, cipher text and tag. open undoes this, but it
 * only ever reads an existing key. The key lives only in a Key object that zeroes itself when
 * destroyed. The file helpers retry interrupted reads and writes and refuse key files that are not
 * this user's regular file of the exact key size.
 */
#include "PasswordVault.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace signon {
namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

// The key, wiped when it goes.
struct Key {
  unsigned char bytes[kKeyBytes];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof(bytes)); }
};

bool sodiumReady() {
  // sodium_init runs once and its result is cached in the static local, which C++ initialises only
  // once even across threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool readAll(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means end of file, so a file shorter than size fails instead of looping.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the key from path: a regular file of this user holding exactly
// kKeyBytes bytes. A key file that others could read is set back to 0600.
bool readKey(const std::string& path, Key* key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // The file must be a regular file owned by the effective user and exactly kKeyBytes long.
  // O_NOFOLLOW above refuses a symbolic link as the last path element.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(kKeyBytes);
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
  if (ok) ok = readAll(fd, key->bytes, kKeyBytes);
  ::close(fd);
  return ok;
}

// Creates the folders above path (mode 0700) that are missing.
void makeParents(const std::string& path) {
  // The search starts past index 0 so a leading slash gives no empty mkdir. For example,
  // "/a/b/key" creates "/a" and then "/a/b". Errors, such as a folder that already exists, are
  // ignored.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0700);
}

// Writes a new random key to path unless a key is there already (another
// process may create it at the same moment: the first one wins and both use
// it). The file appears whole or not at all.
bool createKey(const std::string& path, Key* key) {
  makeParents(path);
  const std::string temp = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  randombytes_buf(key->bytes, kKeyBytes);
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, key->bytes, kKeyBytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // link fails when path already exists, so only the first creator's file becomes the key. The
  // temporary name is removed either way.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) ok = false;
  ::unlink(temp.c_str());
  // Whoever linked first, the key is the one in the file now.
  return readKey(path, key);
}

}  // namespace

PasswordVault::PasswordVault(std::string keyFile) : m_keyFile(std::move(keyFile)) {}

std::string PasswordVault::seal(const std::string& secret, const std::string& owner) const {
  if (m_keyFile.empty() || !sodiumReady()) return std::string();
  Key key;
  if (!readKey(m_keyFile, &key) && !createKey(m_keyFile, &key)) return std::string();

  // Layout: the nonce, then the cipher text, then the tag. The last two together make sealedSize =
  // secret.size() + kTagBytes.
  std::vector<unsigned char> box(kNonceBytes + secret.size() + kTagBytes);
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, &sealedSize, reinterpret_cast<const unsigned char*>(secret.data()),
      secret.size(), reinterpret_cast<const unsigned char*>(owner.data()), owner.size(), nullptr,
      nonce, key.bytes);

  // The encoded length counts a terminating NUL, which the resize below trims off.
  std::string text(sodium_base64_ENCODED_LEN(box.size(), kBase64), '\0');
  sodium_bin2base64(&text[0], text.size(), box.data(), box.size(), kBase64);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return kPrefix + text;
}

bool PasswordVault::open(const std::string& sealed, const std::string& owner,
                         std::string* secret) const {
  const std::string prefix = kPrefix;
  if (m_keyFile.empty() || sealed.compare(0, prefix.size(), prefix) != 0 || !sodiumReady())
    return false;
  const std::string text = sealed.substr(prefix.size());
  // Base64 text is never shorter than what it decodes to, so text.size() gives enough room.
  std::vector<unsigned char> box(text.size());
  size_t boxSize = 0;
  if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &boxSize,
                        nullptr, kBase64) != 0 ||
      boxSize < kNonceBytes + kTagBytes)
    return false;
  Key key;
  if (!readKey(m_keyFile, &key)) return false;

  // The +1 keeps the buffer non-empty when the sealed secret was empty.
  std::vector<unsigned char> plain(boxSize - kNonceBytes - kTagBytes + 1);
  unsigned long long plainSize = 0;
  // Decryption fails when the key, the owner used as associated data, or any byte of nonce, cipher
  // text or tag differs from what seal used.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plainSize, nullptr, box.data() + kNonceBytes, boxSize - kNonceBytes,
          reinterpret_cast<const unsigned char*>(owner.data()), owner.size(), box.data(),
          key.bytes) != 0)
    return false;
  secret->assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(plainSize));
  // Only the local plain-text buffer is wiped; the copy in secret stays for the caller.
  sodium_memzero(plain.data(), plain.size());
  return true;
}

}  // namespace signon
