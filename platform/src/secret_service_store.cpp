// The Secret Service through libsecret, on the session bus.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/credential_store.hpp"

namespace qvr::platform {

namespace {

// What secret-tool and other clients store text as; other content types are not text.
constexpr std::string_view kTextContentType = "text/plain";

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};

using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

std::string error_text(GError* raw, std::string_view fallback) {
  const Error error(raw);
  if (error == nullptr || error->message == nullptr) return std::string(fallback);
  return error->message;
}

// The two attributes of an entry; the texts must outlive the table.
std::unique_ptr<GHashTable, HashTableUnref> entry_attributes(const std::string& service, const std::string& entry) {
  std::unique_ptr<GHashTable, HashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(entry.c_str()));
  return attributes;
}

// What every call of the process into libsecret waits under: cancelled once the program ends, which
// ends a D-Bus call under way at once and dismisses a prompt that waits for a person.
GCancellable* process_waits() {
  static GCancellable* const waits = g_cancellable_new();
  return waits;
}

// The session bus that libsecret's calls go over: glib's one connection of the process, held here
// so that the bus going away never ends the program (glib's default for that connection). glib
// keeps that closed connection as the session bus for good, so from then on every call fails.
class SessionBus {
 public:
  // Called with `mutex()` held, before every call into libsecret.
  std::expected<void, std::string> reach() {
    if (g_cancellable_is_cancelled(process_waits()))
      return std::unexpected(std::string("the program is ending: the Secret Service is not asked"));
    if (connection_ == nullptr) {
      GError* error = nullptr;
      connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      if (connection_ == nullptr) return std::unexpected(error_text(error, "the session bus cannot be reached"));
      g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    }
    if (g_dbus_connection_is_closed(connection_.get()))
      return std::unexpected(std::string("the connection to the session bus is closed"));
    return {};
  }

  // libsecret's calls are made one at a time, across every store.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static SessionBus& get() {
    static SessionBus bus;
    return bus;
  }

 private:
  Connection connection_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<SecretBytes> read(std::string_view service, std::string_view entry) const override {
    std::lock_guard lock(SessionBus::mutex());
    if (!SessionBus::get().reach()) return std::nullopt;
    const std::string service_text(service);
    const std::string entry_text(entry);
    const auto attributes = entry_attributes(service_text, entry_text);
    GError* error = nullptr;
    const std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_service_lookup_sync(nullptr, nullptr, attributes.get(), process_waits(), &error));
    if (error != nullptr) g_error_free(error);
    if (value == nullptr) return std::nullopt;
    const gchar* type = secret_value_get_content_type(value.get());
    if (type == nullptr || !std::string_view(type).starts_with(kTextContentType)) return std::nullopt;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value.get(), &size);
    // The value's own buffer is libsecret's wiped memory; this copy is ours to wipe.
    return SecretBytes(std::string_view(bytes, size));
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                         const SecretBytes& secret) override {
    std::lock_guard lock(SessionBus::mutex());
    if (auto reached = SessionBus::get().reach(); !reached) return reached;
    const std::string service_text(service);
    const std::string entry_text(entry);
    const auto attributes = entry_attributes(service_text, entry_text);
    const std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.view().data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = fmt::format("{} ({})", entry, service);
    GError* error = nullptr;
    // No schema: the item carries only the two attributes, so that it replaces an item another
    // client made with them rather than standing beside it.
    if (!secret_service_store_sync(nullptr, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), process_waits(), &error))
      return std::unexpected(error_text(error, "the Secret Service did not store the secret"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(SessionBus::mutex());
    if (auto reached = SessionBus::get().reach(); !reached) return reached;
    const std::string service_text(service);
    const std::string entry_text(entry);
    const auto attributes = entry_attributes(service_text, entry_text);
    GError* error = nullptr;
    // False without an error when nothing matched: a missing entry is no failure.
    if (!secret_service_clear_sync(nullptr, nullptr, attributes.get(), process_waits(), &error) && error != nullptr)
      return std::unexpected(error_text(error, "the Secret Service did not delete the secret"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

void end_secret_service_waits() { g_cancellable_cancel(process_waits()); }

}  // namespace qvr::platform
