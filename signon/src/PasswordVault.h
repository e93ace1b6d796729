// Seals and opens the passwords that the login store keeps, with a random
// key of the machine user kept in a file of mode 0600. Internal to the
// sign-on library.
#pragma once

#include <string>

namespace signon {

class PasswordVault {
 public:
  // keyFile: where the key is (or will be) kept; empty: no key, nothing can
  // be sealed or opened.
  explicit PasswordVault(std::string keyFile);

  // The sealed form of secret, bound to owner (the user id): "xc1:" and the
  // base64 of a fresh nonce and the cipher text. Creates the key file on the
  // first use. Empty when there is no usable key.
  std::string seal(const std::string& secret, const std::string& owner) const;

  // The secret of sealed, when it was sealed with this key for owner; false
  // otherwise (another key, another owner, tampered, not a sealed value).
  // Never creates the key file.
  bool open(const std::string& sealed, const std::string& owner, std::string* secret) const;

  // The prefix of every sealed value.
  static constexpr char kPrefix[] = "xc1:";

 private:
  std::string m_keyFile;
};

}  // namespace signon
