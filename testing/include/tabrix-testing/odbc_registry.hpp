#pragma once
// The ODBC drivers of the machine registered in a temporary odbcinst.ini of the test program's
// own, which the driver manager reads instead of the system's: `ODBCSYSINI` and `ODBCINI` name the
// registry's folder before the process's first ODBC call (the driver manager reads them once).
// Data sources the tests add go into its odbc.ini. Tracing stays off.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

class OdbcRegistry {
 public:
  static constexpr const char* kPostgresUnicode = "PostgreSQL Unicode";
  static constexpr const char* kPostgresAnsi = "PostgreSQL ANSI";
  static constexpr const char* kMariaDbUnicode = "MariaDB Unicode";
  static constexpr const char* kFreeTds = "FreeTDS";

  /// The installed library of `package` whose file name is `file`, as `dpkg -L` lists it.
  [[nodiscard]] static std::optional<std::filesystem::path> package_library(const std::string& package,
                                                                          const std::string& file) {
    const std::optional<std::string> listed = run_program("dpkg -L '" + package + "' 2>/dev/null");
    if (!listed) return std::nullopt;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      const std::filesystem::path path(line);
      if (path.filename() == file && std::filesystem::exists(path)) return path;
    }
    return std::nullopt;
  }

  /// Whether the driver manager and the drivers the tests use (psqlODBC, MariaDB ODBC) are here.
  [[nodiscard]] static bool installed() { return get().has(kPostgresUnicode) && get().has(kMariaDbUnicode); }
  [[nodiscard]] static std::string missing_message() {
    return "the ODBC drivers are not installed (packages unixodbc, odbc-postgresql and odbc-mariadb): skipped";
  }

  /// The process's registry, made and named in the environment at the first call.
  [[nodiscard]] static OdbcRegistry& get() {
    static OdbcRegistry registry;
    return registry;
  }

  [[nodiscard]] bool has(const std::string& driver) const { return drivers_.contains(driver); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

  /// Adds (or replaces) the data source `name` of `driver` with `attributes` ("Servername" and so
  /// on) to the registry's odbc.ini.
  void add_data_source(const std::string& name, const std::string& driver,
                       const std::map<std::string, std::string>& attributes) {
    const std::lock_guard held(lock_);
    std::map<std::string, std::string> entry{{"Driver", driver}};
    entry.insert(attributes.begin(), attributes.end());
    sources_[name] = std::move(entry);
    std::ostringstream ini;
    for (const auto& [source, keys] : sources_) {
      ini << "[" << source << "]\n";
      for (const auto& [key, value] : keys) ini << key << " = " << value << "\n";
      ini << "\n";
    }
    folder_.write("odbc.ini", ini.str());
  }

 private:
  OdbcRegistry() {
    const std::vector<std::vector<std::string>> wanted{{kPostgresUnicode, "odbc-postgresql", "psqlodbcw.so"},
                                                       {kPostgresAnsi, "odbc-postgresql", "psqlodbca.so"},
                                                       {kMariaDbUnicode, "odbc-mariadb", "libmaodbc.so"},
                                                       {kFreeTds, "tdsodbc", "libtdsodbc.so"}};
    std::ostringstream ini;
    ini << "[ODBC]\nTrace = No\n\n";
    for (const auto& w : wanted) {
      const std::optional<std::filesystem::path> library = package_library(w[1], w[2]);
      if (!library) continue;
      drivers_[w[0]] = *library;
      ini << "[" << w[0] << "]\nDriver = " << library->string() << "\n\n";
    }
    folder_.write("odbcinst.ini", ini.str());
    folder_.write("odbc.ini", "");
    ::setenv("ODBCSYSINI", folder_.path().c_str(), 1);
    ::setenv("ODBCINI", (folder_.path() / "odbc.ini").c_str(), 1);
  }

  TempFolder folder_;
  std::map<std::string, std::filesystem::path> drivers_;
  std::map<std::string, std::map<std::string, std::string>> sources_;
  std::mutex lock_;
};

}  // namespace tabrix::core::test
