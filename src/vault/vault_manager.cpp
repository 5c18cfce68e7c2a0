#include "vault/vault_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"
#include "support/synchronized.hpp"
#include "support/utf8.hpp"
#include "vault/credential_store.hpp"

namespace tandemix::vault {
namespace {

constexpr const char* kTarget = "quillmar_tandemix::vault";

// Fixed for every installation and never to be changed: records sealed under
// a key derived with other constants cannot be opened again.
constexpr std::string_view kPasswordSuffix = "quillmar-tandemix-vault-key!";  // 28 bytes
constexpr std::string_view kKeySalt = "quillmar-tandemix-vault-salt-01";      // 31 bytes
constexpr std::uint32_t kKdfIterations = 100000;
static_assert(kPasswordSuffix.size() == 28 && kKeySalt.size() == 31);

// Derived keys by password (which is a function of machine.id's content). The
// derivation runs under the lock: concurrent first uses wait for one
// derivation instead of each paying for their own; the work is CPU only.
Synchronized<std::unordered_map<std::string, std::string>>& key_cache() {
  static Synchronized<std::unordered_map<std::string, std::string>> cache;
  return cache;
}

std::string derive_key(const std::string& password) {
  return key_cache().with([&](auto& cache) {
    auto it = cache.find(password);
    if (it != cache.end()) return it->second;
    // Cannot fail for these fixed, valid parameters.
    auto key = pbkdf2_hmac_sha256(password, kKeySalt, kKdfIterations, kAesGcmKeySize);
    std::string value = key ? std::move(*key) : std::string(kAesGcmKeySize, '\0');
    cache.emplace(password, value);
    return value;
  });
}

// Creates `path` holding `content` only if no file is there. The content is
// written to a private temporary file first and then linked into place, so
// a concurrent reader never sees a half-written id. Returns normally when
// another process or thread created the file first.
Result<void> create_exclusively(const std::filesystem::path& path, const std::string& content) {
  const auto tmp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), uuid_v4());
  Result<void> written;
  {
    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return fail(os_error_text(errno));
    if (auto all = write_all(file.get(), content); !all)
      written = fail(os_error_text(all.error()));
    else if (::fsync(file.get()) != 0)
      written = fail(os_error_text(errno));
  }
  // The temporary file goes from its folder's descriptor, never by a path.
  auto remove_tmp = [&] { (void)files::remove_inside(tmp.parent_path(), tmp.filename().string()); };
  if (!written) {
    remove_tmp();
    return written;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  remove_tmp();
  if (rc == 0 || link_errno == EEXIST) return {};
  if (link_errno != EPERM && link_errno != ENOTSUP && link_errno != EXDEV)
    return fail(os_error_text(link_errno));

  // File systems without hard links: exclusive create in place.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST) return {};
    return fail(os_error_text(errno));
  }
  if (auto all = write_all(file.get(), content); !all) return fail(os_error_text(all.error()));
  return {};
}

// Free JSON is written with its keys in ascending byte order, at every level.
Json with_sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [key, item] : sorted) out[key] = with_sorted_keys(*item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  return value;
}

tl::unexpected<Error> not_found(std::string_view vault_id) {
  return fail(fmt::format("Credential not found: {}", vault_id), ErrorKind::kNotFound);
}

// The id without one line break after it ("\n" or "\r\n").
std::string_view without_line_break(std::string_view id) {
  if (id.ends_with("\r\n")) return id.substr(0, id.size() - 2);
  if (id.ends_with('\n')) return id.substr(0, id.size() - 1);
  return id;
}

std::string lower_hex(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Other forms of the same id a record may have been sealed under, in the
// order they are tried: without its one line break (an editor added it, or
// an earlier build read it so), and the forms the vault writes, in lower
// case (the file was changed to upper case).
std::vector<std::string> other_forms(std::string_view held) {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (form == held || std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(std::move(form));
  };
  const std::string_view bare = without_line_break(held);
  add(std::string(bare));
  add(lower_hex(held));
  add(lower_hex(bare));
  return forms;
}

// What the vault writes: a UUID in its 8-4-4-4-12 hex form.
bool is_installation_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> read_or_create_machine_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kMachineIdFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    TRY(db::make_data_folder(data_dir));
    TRY(create_exclusively(path, uuid_v4()));
  }
  auto content = TRY(files::read_file_bytes(path));
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  // Every secret would be sealed under a key anyone can derive from it.
  if (content.empty())
    return fail("Invalid machine.id: the file is empty, so the vault has no key of its own");
  const std::string_view id = without_line_break(content);
  if (!is_installation_id(id))
    return fail(fmt::format(
        "Invalid machine.id: {} bytes that are not an installation id (a UUID as the vault "
        "writes it)",
        content.size()));
  if (id == "00000000-0000-0000-0000-000000000000")
    return fail(
        "Invalid machine.id: the nil UUID is no installation id; anyone could derive the "
        "vault's key from it");
  // The id is what the file holds, a line break included.
  return content;
}

std::string VaultManager::derive_password_from_machine_id(std::string_view machine_id) {
  std::string input(machine_id);
  input.append(kPasswordSuffix);
  return sha256_hex(input);
}

namespace {

Result<std::string> machine_id_of(const App& app) {
  if (app.data_dir().empty())
    return fail("Failed to get app data dir: no application data directory");
  return read_or_create_machine_id(app.data_dir());
}

}  // namespace

Result<std::string> VaultManager::get_master_password(const App& app) {
  return derive_password_from_machine_id(TRY(machine_id_of(app)));
}

Result<VaultManager> VaultManager::create(const App& app) {
  return from_machine_id(TRY(machine_id_of(app)));
}

VaultManager VaultManager::from_machine_id(std::string_view machine_id) {
  std::vector<std::string> other_passwords;
  for (const auto& form : other_forms(machine_id))
    other_passwords.push_back(derive_password_from_machine_id(form));
  return VaultManager(derive_key(derive_password_from_machine_id(machine_id)),
                      std::move(other_passwords));
}

Result<std::string> VaultManager::encrypt(std::string_view value) const {
  return encrypt_with_nonce(value, random_bytes(kAesGcmNonceSize));
}

Result<std::string> VaultManager::encrypt_with_nonce(std::string_view value,
                                                     std::string_view nonce) const {
  auto sealed = aes256gcm_seal(m_key, nonce, value);
  if (!sealed) return fail(sealed.error().wrap("Encryption failed"));
  std::string record(nonce);
  record += *sealed;
  return record;
}

Result<std::string> VaultManager::decrypt(std::string_view record) const {
  if (record.size() < kAesGcmNonceSize) return fail("Invalid encrypted data: too short");
  const std::string_view nonce = record.substr(0, kAesGcmNonceSize);
  const std::string_view sealed = record.substr(kAesGcmNonceSize);
  auto opened = aes256gcm_open(m_key, nonce, sealed);
  if (opened) return std::move(*opened);
  // Sealed under another form of the same id; the key of a form is derived
  // the first time it is needed.
  for (const auto& password : m_other_passwords)
    if (auto other = aes256gcm_open(derive_key(password), nonce, sealed)) return std::move(*other);
  return fail(opened.error().wrap("Decryption failed"));
}

Result<std::string> VaultManager::seal_text(std::string_view value) const {
  return base64_encode(TRY(encrypt(value)));
}

Result<std::string> VaultManager::open_text(std::string_view stored) const {
  auto bytes = TRY(base64_decode(stored));
  if (bytes.size() < kAesGcmNonceSize) return fail("Invalid encrypted data: too short");
  auto plain = TRY(decrypt(bytes));
  if (auto bad = first_invalid_utf8(plain)) {
    return fail(fmt::format("invalid utf-8 sequence from index {}", *bad));
  }
  return plain;
}

Result<std::string> VaultManager::store_value(const App& app, std::string_view value,
                                              std::string_view provider,
                                              std::string_view display_name,
                                              const std::optional<Json>& metadata) const {
  std::string sealed = TRY(seal_text(value));
  auto conn = TRY(db::get_connection(app));
  return store_sealed(conn, sealed, provider, display_name, metadata);
}

Result<std::string> VaultManager::store_value(db::Connection& conn, std::string_view value,
                                              std::string_view provider,
                                              std::string_view display_name,
                                              const std::optional<Json>& metadata) const {
  std::string sealed = TRY(seal_text(value));
  return store_sealed(conn, sealed, provider, display_name, metadata);
}

Result<std::string> VaultManager::store_sealed(db::Connection& conn, std::string_view sealed,
                                               std::string_view provider,
                                               std::string_view display_name,
                                               const std::optional<Json>& metadata) {
  std::string id = uuid_v4();
  std::optional<std::string> metadata_text;
  if (metadata) metadata_text = TRY(dump_json(with_sorted_keys(*metadata)));
  TRY(
      conn.execute("INSERT OR REPLACE INTO credentials_vault (id, provider, display_name, "
                   "metadata, encrypted_value) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {id, provider, display_name, metadata_text, sealed}));
  TLOG_INFO(kTarget, "🔐 [Vault] Stored credential: {} ({})", display_name, id);
  return id;
}

Result<std::string> VaultManager::get_value(const App& app, std::string_view vault_id) const {
  auto conn = TRY(db::get_connection(app));
  auto stored = conn.query_row("SELECT encrypted_value FROM credentials_vault WHERE id = ?1",
                               {vault_id}, [](const db::Row& row) { return row.get_text(0); });
  if (!stored) return not_found(vault_id);
  auto value = TRY(open_text(*stored));
  TLOG_DEBUG(kTarget, "🔓 [Vault] Retrieved credential: {}", vault_id);
  return value;
}

Result<void> VaultManager::update_value(const App& app, std::string_view vault_id,
                                        std::string_view new_value) const {
  std::string sealed = TRY(seal_text(new_value));
  auto conn = TRY(db::get_connection(app));
  auto changed =
      TRY(conn.execute("UPDATE credentials_vault SET encrypted_value = ?1, updated_at = "
                       "CURRENT_TIMESTAMP WHERE id = ?2",
                       {sealed, vault_id}));
  if (changed == 0) return not_found(vault_id);
  TLOG_INFO(kTarget, "🔄 [Vault] Updated credential: {}", vault_id);
  return {};
}

Result<void> VaultManager::delete_value(const App& app, std::string_view vault_id) const {
  auto conn = TRY(db::get_connection(app));
  auto changed = TRY(delete_credential(conn, vault_id));
  if (changed == 0) return not_found(vault_id);
  TLOG_INFO(kTarget, "🗑️ [Vault] Deleted credential: {}", vault_id);
  return {};
}

Result<std::map<std::string, std::string>> VaultManager::store_env_vars(
    const App& app, const std::map<std::string, std::string>& env_vars, std::string_view desk_id,
    std::string_view server_name) const {
  if (env_vars.empty()) return std::map<std::string, std::string>();
  auto conn = TRY(db::get_connection(app));
  return store_env_vars(conn, env_vars, desk_id, server_name);
}

Result<std::map<std::string, std::string>> VaultManager::store_env_vars(
    db::Connection& conn, const std::map<std::string, std::string>& env_vars,
    std::string_view desk_id, std::string_view server_name) const {
  std::map<std::string, std::string> ids;
  for (const auto& [name, value] : env_vars) {
    Json metadata = Json::object();
    metadata["desk_id"] = std::string(desk_id);
    metadata["env_var_name"] = name;
    metadata["server_name"] = std::string(server_name);
    std::string display = fmt::format("{} - {} ({})", server_name, name, desk_id);
    ids[name] = TRY(store_value(conn, value, server_name, display, metadata));
  }
  return ids;
}

Result<std::map<std::string, std::string>> VaultManager::resolve_vault_ids(
    const App& app, const std::map<std::string, std::string>& vault_ids) const {
  std::map<std::string, std::string> values;
  for (const auto& [name, id] : vault_ids) values[name] = TRY(get_value(app, id));
  return values;
}

Result<std::uint32_t> VaultManager::cleanup_orphaned_entries(
    const App& app, const std::vector<std::string>& referenced_ids) const {
  std::vector<std::string> all_ids;
  {
    auto conn = TRY(db::get_connection(app));
    all_ids = TRY(credential_ids(conn));
  }
  std::uint32_t removed = 0;
  for (const auto& id : all_ids) {
    bool referenced = false;
    for (const auto& ref : referenced_ids) {
      if (ref == id) {
        referenced = true;
        break;
      }
    }
    if (referenced) continue;
    if (delete_value(app, id)) {
      ++removed;
      TLOG_INFO(kTarget, "🧹 [Vault] Cleaned up orphaned entry: {}", id);
    }
  }
  return removed;
}

}  // namespace tandemix::vault
