# Every library the project links against, found once here. scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
# The local API's HTTP server (Boost.Beast and Boost.Asio, header-only).
find_package(Boost 1.74 REQUIRED)
# The HTTP server and client of the tests' fake servers and clients.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
