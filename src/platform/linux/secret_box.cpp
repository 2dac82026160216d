#include "platform/linux/secret_box.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace ov {
namespace {

// These three sizes fix the layout of stored blobs and of the key file; with other values,
// existing data would no longer open.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyLabel = "Ostrane Velloq";

// Static, so the pointer stays valid for calls still running on a detached worker. The entry with
// the null name ends the attribute list.
const SecretSchema* keySchema() {
  static const SecretSchema schema = {"com.ostrane.Velloq.SettingsKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The attributes that find this user's settings key.
GHashTable* keyAttributes() {
  // The table has no free functions because its keys and values are string literals. Storing and
  // looking up share this set; if they differed, a stored key would not be found again.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("application"), const_cast<char*>("ostrane-velloq"));
  g_hash_table_insert(attrs, const_cast<char*>("purpose"), const_cast<char*>("settings-key"));
  return attrs;
}

// Takes over `err` and frees it, after its message has gone into the result; a null `err` gives
// "unknown failure".
Error glibError(std::string_view what, GError* err) {
  Error out = errorf("%s: %s", what, err && err->message ? err->message : "unknown failure");
  if (err) g_error_free(err);
  return out;
}

// Runs `call` on a worker thread and waits at most `limit`; then cancels it. The worker owns
// its share of the state, so a call that never returns cannot touch a finished caller.
template <class T>
Result<T> withTimeLimit(std::chrono::milliseconds limit,
                        std::function<Result<T>(GCancellable*)> call) {
  struct Shared {
    std::mutex mu;  // guards result
    std::condition_variable cv;
    std::optional<Result<T>> result;
    // Released with the last owner of the state, so the worker can still use it after the caller
    // has timed out.
    GCancellable* cancel = g_cancellable_new();
    ~Shared() { g_object_unref(cancel); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    // Runs without holding the mutex: the waiting caller must get it back to return when the limit
    // is reached.
    Result<T> r = call(shared->cancel);
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    return std::move(*shared->result);
  }
  g_cancellable_cancel(shared->cancel);
  // Gives the cancelled call up to one second to wind down. The timeout is reported either way, so
  // with a limit of 5000 ms a caller may wait about 6 seconds.
  shared->cv.wait_for(lock, std::chrono::seconds(1), [&] { return shared->result.has_value(); });
  return errorf("secret service: no answer within %d ms", static_cast<long long>(limit.count()));
}

// A fresh connection each time, so a keyring daemon that restarted is reached anew.
Result<SecretService*> openService(GCancellable* cancel) {
  // The caller owns the returned service and must unref it.
  GError* err = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (!service) return glibError("secret service", err);
  return service;
}

Result<std::optional<std::string>> lookupKey(GCancellable* cancel) {
  auto service = openService(cancel);
  if (!service) return service.error();
  GHashTable* attrs = keyAttributes();
  GError* err = nullptr;
  // A locked keyring hides its secrets without an error: a key in a locked collection is one
  // that is there but cannot be read yet.
  GList* found =
      secret_service_search_sync(*service, keySchema(), attrs, SECRET_SEARCH_ALL, cancel, &err);
  bool locked = false;
  for (GList* it = found; it; it = it->next)
    locked = locked || secret_item_get_locked(SECRET_ITEM(it->data));
  g_list_free_full(found, g_object_unref);
  if (err) {
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    return glibError("secret service search", err);
  }
  if (locked) {
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    return Error("secret service: the keyring holding the settings key is locked");
  }
  SecretValue* value = secret_service_lookup_sync(*service, keySchema(), attrs, cancel, &err);
  g_hash_table_unref(attrs);
  g_object_unref(*service);
  if (err) return glibError("secret service lookup", err);
  if (!value) return std::optional<std::string>();
  gsize size = 0;
  const gchar* text = secret_value_get(value, &size);
  std::string encoded(text ? text : "", text ? size : 0);
  secret_value_unref(value);
  auto key = base64Decode(encoded);
  if (!key || key->size() != kKeySize) return Error("the settings key in the keyring is damaged");
  return std::optional<std::string>(std::move(*key));
}

Result<bool> clearKey(GCancellable* cancel) {
  auto service = openService(cancel);
  if (!service) return service.error();
  GHashTable* attrs = keyAttributes();
  GError* err = nullptr;
  secret_service_clear_sync(*service, keySchema(), attrs, cancel, &err);
  g_hash_table_unref(attrs);
  g_object_unref(*service);
  if (err) return glibError("secret service clear", err);
  return true;
}

// Whether `name` is among the strings of the "(as)" reply.
bool listHas(GVariant* reply, const char* name) {
  bool found = false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* item = nullptr;
  while (g_variant_iter_loop(iter, "&s", &item))
    if (g_strcmp0(item, name) == 0) found = true;
  g_variant_iter_free(iter);
  return found;
}

Result<bool> secretsNameExists(GCancellable* cancel) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;  // no session bus: no Secret Service either
  }
  bool exists = false;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel, &err);
  if (!owned) {
    g_object_unref(bus);
    return glibError("secret service: the session bus", err);
  }
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  exists = has;
  if (!exists) {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        &err);
    if (!names) {
      g_object_unref(bus);
      return glibError("secret service: the session bus", err);
    }
    exists = listHas(names, "org.freedesktop.secrets");
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return exists;
}

Result<bool> storeKey(const std::string& key, GCancellable* cancel) {
  auto service = openService(cancel);
  if (!service) return service.error();
  // The raw key may contain zero bytes, while the length -1 below makes the library read up to the
  // first one; base64 text has none.
  std::string encoded = base64Encode(key);
  SecretValue* value = secret_value_new(encoded.c_str(), -1, "text/plain");
  GHashTable* attrs = keyAttributes();
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(*service, keySchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          kKeyLabel, value, cancel, &err);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  g_object_unref(*service);
  if (!ok) return glibError("secret service store", err);
  return true;
}

// Clears the key held in a string when the scope ends, so that no copy of the settings key
// outlives its use in freed memory.
class KeyWipe {
 public:
  explicit KeyWipe(std::string& key) : key_(&key) {}
  explicit KeyWipe(Result<std::optional<std::string>>& found) {
    if (found && found->has_value()) key_ = &**found;
  }
  explicit KeyWipe(Result<std::string>& made) {
    if (made) key_ = &*made;
  }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;
  ~KeyWipe() {
    if (key_ && !key_->empty()) OPENSSL_cleanse(key_->data(), key_->size());
  }

 private:
  std::string* key_ = nullptr;
};

std::string randomKey() {
  std::string key(kKeySize, '\0');
  randomBytes(key.data(), key.size());
  return key;
}

}  // namespace

Result<std::string> sealWithKey(std::string_view key, std::string_view plain) {
  if (key.size() != kKeySize) return Error("protect: bad key size");
  // For 5 plain bytes the blob has 33: the nonce in bytes 0 to 11, the ciphertext in 12 to 16 and
  // the tag in 17 to 32.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Written straight to the front of the blob. Each seal needs a new one: repeating a nonce under
  // the same key breaks GCM's protection.
  if (RAND_bytes(bytes, kNonceSize) != 1) return Error("protect: no random nonce");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Error("protect: out of memory");
  int len = 0;
  // The steps must run in this order, as the tag can be fetched only after the final call. The
  // chain stops at the first failure, and the context is freed either way.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
            EVP_EncryptUpdate(ctx, bytes + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, bytes + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                bytes + kNonceSize + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error("protect: encryption failed");
  return out;
}

Result<std::string> openWithKey(std::string_view key, std::string_view blob) {
  if (key.size() != kKeySize) return Error("unprotect: bad key size");
  // Also keeps the subtraction below from wrapping around. A blob of exactly 28 bytes passes and
  // holds an empty text.
  if (blob.size() < kNonceSize + kTagSize) return Error("protected data is too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  size_t textSize = blob.size() - kNonceSize - kTagSize;
  std::string out(textSize, '\0');
  unsigned char tag[kTagSize];
  // Copied because the control call takes a pointer to non-const data.
  std::copy(bytes + kNonceSize + textSize, bytes + blob.size(), tag);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Error("unprotect: out of memory");
  int len = 0;
  // The final call checks the tag, so the tag has to be set before it. Until then `out` holds
  // unverified bytes, which is why it is returned only when the whole chain succeeded.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              bytes + kNonceSize, static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error("the protected data does not open with this key");
  return out;
}

// Only a reference to `places` is kept, so it must outlive this object.
LinuxSecretBox::LinuxSecretBox(const Places& places, SecretBoxOptions options)
    : places_(places), options_(options) {}

std::string LinuxSecretBox::keyFilePath() const {
  return places_.configDir() + "/ostrane-velloq/settings.key";
}

Result<std::optional<std::string>> LinuxSecretBox::keyringKey() const {
  return withTimeLimit<std::optional<std::string>>(options_.serviceTimeLimit, lookupKey);
}

Error LinuxSecretBox::storeInKeyring(const std::string& key) const {
  // The key is captured by value because the worker may still be running after this function has
  // returned.
  auto stored = withTimeLimit<bool>(options_.serviceTimeLimit,
                                    [key](GCancellable* c) { return storeKey(key, c); });
  return stored ? Error() : stored.error();
}

Result<std::optional<std::string>> LinuxSecretBox::fileKey() const {
  const std::string path = keyFilePath();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return errorf("the key file %s is a link; it is not used", path);
    return fileError("open", path, errno);
  }
  // Only this user's own regular file, readable by nobody else, holds the key.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return fileError("stat", path, saved);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    ::close(fd);
    return errorf("the key file %s is not this user's private file (mode 0600); it is not used",
                  path);
  }
  std::string key(kKeySize + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) {
    OPENSSL_cleanse(key.data(), key.size());
    return errorf("the key file %s is damaged", path);
  }
  key.resize(kKeySize);
  return std::optional<std::string>(std::move(key));
}

bool LinuxSecretBox::noSecretService() const {
  auto exists = withTimeLimit<bool>(options_.serviceTimeLimit, secretsNameExists);
  return exists && !*exists;
}

void LinuxSecretBox::moveFileKeyToKeyring(const std::string& key) const {
  if (Error e = storeInKeyring(key)) {
    logf("unattended: the settings key stays in its file for now: %v", e);
    return;
  }
  auto back = keyringKey();
  if (!back || !back->has_value() || **back != key) return;  // not kept: the file stays
  if (Error e = removeFile(keyFilePath())) {
    logf("unattended: the settings key is in the keyring now, but its file stays: %v", e);
    return;
  }
  logf("unattended: the settings key moved from %s into the keyring", keyFilePath());
}

// Writes the key under a private temporary name and links it into place, so two programs
// making a key at once end up with the same one.
Result<std::string> LinuxSecretBox::createFileKey(const std::string& key) const {
  const std::string path = keyFilePath();
  const std::string folder = parentFolder(path);
  if (Error e = makePrivateFolder(folder, 0700)) return e;
  // In the same folder as the target because a hard link cannot cross file systems.
  const std::string tmp = folder + "/.settings.key." + randomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", tmp, errno);
  // fchmod sets the exact mode whatever the umask took away, and fsync puts the bytes on disk
  // before the final name can point to them.
  bool written = ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd) == 0;
  // Kept now because close and unlink may overwrite errno.
  int saved = errno;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(tmp.c_str());
    return fileError("write", tmp, saved);
  }
  // Unlike a rename, link fails with EEXIST when the name is taken, so a key that is already there
  // is not overwritten.
  int linked = ::link(tmp.c_str(), path.c_str());
  saved = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && saved != EEXIST) return fileError("link", path, saved);
  if (Error e = syncFolder(folder)) return e;
  // Our key is in place; otherwise the other copy's key is read back and returned, and ours is
  // dropped.
  if (linked == 0) return key;
  auto existing = fileKey();  // made by another copy a moment ago
  if (!existing) return existing.error();
  if (!existing->has_value()) return errorf("the key file %s vanished", path);
  return std::move(**existing);
}

void LinuxSecretBox::noteFallback(const Error& why) const {
  bool expected = false;
  // The exchange succeeds for one caller only, so threads that fall back together still log a
  // single line for this object.
  if (fallbackLogged_.compare_exchange_strong(expected, true)) {
    logf("unattended: no secret service answers (%v); the settings key is kept in %s", why,
         keyFilePath());
  }
}

Result<std::string> LinuxSecretBox::protect(std::string_view plain) {
  if (plain.empty()) return Error("empty data");
  auto inKeyring = keyringKey();
  KeyWipe wipeKeyring(inKeyring);
  if (inKeyring && inKeyring->has_value()) return sealWithKey(**inKeyring, plain);
  // A keyring that is locked or slow is no missing one: the caller tries again later.
  if (!inKeyring && !noSecretService()) return inKeyring.error();
  if (!inKeyring) noteFallback(inKeyring.error());
  auto inFile = fileKey();
  KeyWipe wipeFile(inFile);
  if (!inFile) return inFile.error();  // a damaged or foreign key file is never replaced
  if (inFile->has_value()) {
    if (inKeyring) moveFileKeyToKeyring(**inFile);
    return sealWithKey(**inFile, plain);
  }

  std::string key = randomKey();
  KeyWipe wipeNew(key);
  if (inKeyring) {
    if (Error stored = storeInKeyring(key)) return stored;
    return sealWithKey(key, plain);
  }
  auto made = createFileKey(key);
  KeyWipe wipeMade(made);
  if (!made) return made.error();
  return sealWithKey(*made, plain);
}

Result<std::string> LinuxSecretBox::unprotect(std::string_view blob) {
  if (blob.empty()) return Error("empty data");
  auto inKeyring = keyringKey();
  if (!inKeyring && !noSecretService()) return inKeyring.error();
  if (!inKeyring) noteFallback(inKeyring.error());
  KeyWipe wipeKeyring(inKeyring);
  bool triedAny = false;
  if (inKeyring && inKeyring->has_value()) {
    triedAny = true;
    if (auto plain = openWithKey(**inKeyring, blob)) return plain;
  }
  auto inFile = fileKey();
  KeyWipe wipeFile(inFile);
  if (inFile && inFile->has_value()) {
    triedAny = true;
    if (auto plain = openWithKey(**inFile, blob)) {
      if (inKeyring && !inKeyring->has_value()) moveFileKeyToKeyring(**inFile);
      return plain;
    }
  }
  if (triedAny) {
    return Error(
        "the protected settings do not open with this user's key (another key's, or damaged)");
  }
  if (!inFile) return inFile.error();
  if (!inKeyring) {
    return errorf("no key to open the protected settings: %v, and there is no key file",
                  inKeyring.error());
  }
  return Error("no key to open the protected settings: neither the keyring nor a key file has one");
}

Error LinuxSecretBox::forget() {
  Error file = removeFile(keyFilePath());
  auto inKeyring = withTimeLimit<bool>(options_.serviceTimeLimit, clearKey);
  if (!inKeyring && !noSecretService()) return inKeyring.error();
  return file;
}

}  // namespace ov
