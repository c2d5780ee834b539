// vt-dev-control-plane: a control plane for development runs of the client,
// on 127.0.0.1 only. See README.md beside this file.
//
//   vt-dev-control-plane [--port N] [--ready-file PATH] [--password-file PATH]
//                        [--stop-with-parent]
//
// --port        8080 unless given; 0 lets the system pick one.
// --ready-file  once listening, written (mode 0600, whole or not at all):
//               "port=N", "token=...", "refresh_token=..." lines, a
//               development login that a client profile can start with.
// --password-file  this run's login password, made at random, written
//               there (mode 0600) before listening. Without it nobody can
//               log in with a password.
// --stop-with-parent  ends with the process that started it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "relay.hpp"
#include "server.hpp"
#include "tokens.hpp"

namespace {

using vt::fail;
using vt::Result;
using vt::Status;

struct Options {
  std::uint16_t port = 8080;
  std::optional<std::filesystem::path> ready_file;
  std::optional<std::filesystem::path> password_file;
  bool stop_with_parent = false;
};

Result<Options> read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--stop-with-parent") {
      o.stop_with_parent = true;
    } else if ((a == "--port" || a == "--ready-file" || a == "--password-file") && i + 1 < argc) {
      std::string_view v = argv[++i];
      if (a == "--ready-file") {
        o.ready_file = std::filesystem::path(v);
        continue;
      }
      if (a == "--password-file") {
        o.password_file = std::filesystem::path(v);
        continue;
      }
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535) return fail(fmt::format("bad port: {}", v));
      o.port = static_cast<std::uint16_t>(port);
    } else {
      return fail(fmt::format("unknown argument: {}", a));
    }
  }
  return o;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether the close went through.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Beside the target, then renamed over it: a reader sees all of it or none.
Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(fmt::format("cannot create {}", tmp.string()));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot write {}", tmp.string()));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || !fd.close()) return fail(fmt::format("cannot write {}", tmp.string()));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("cannot rename {}: {}", tmp.string(), ec.message()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << "vt-dev-control-plane: " << options.error() << "\n"
              << "usage: vt-dev-control-plane [--port N] [--ready-file PATH] [--password-file PATH]"
                 " [--stop-with-parent]\n";
    return 2;
  }
  if (options->stop_with_parent) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the signal was asked for.
    if (::getppid() != parent) return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Without a file to hand it over in, the password stays empty: no
  // password login at all.
  std::string password;
  if (options->password_file) {
    password = vt::devcp::random_password();
    if (auto st = write_private_file(*options->password_file, password + "\n"); !st) {
      std::cerr << "vt-dev-control-plane: " << st.error() << "\n";
      return 1;
    }
  }
  boost::asio::io_context ioc(1);
  vt::devcp::TokenBook tokens(std::move(password));
  vt::devcp::Relay relay(ioc.get_executor());
  // The profile's first login, the client's; later ones go through the
  // login endpoint.
  const vt::devcp::Tokens first = tokens.login_without_password("developer");
  relay.expect_client(first.login);
  vt::devcp::Server server(ioc, tokens, relay);
  auto port = server.start(options->port);
  if (!port) {
    std::cerr << "vt-dev-control-plane: cannot listen: " << port.error() << "\n";
    return 1;
  }
  if (options->ready_file) {
    std::string text = fmt::format("port={}\ntoken={}\nrefresh_token={}\n", *port, first.token, first.refresh_token);
    if (auto st = write_private_file(*options->ready_file, text); !st) {
      std::cerr << "vt-dev-control-plane: " << st.error() << "\n";
      return 1;
    }
  }
  std::cout << fmt::format("dev-control-plane: listening on http://127.0.0.1:{} (session on ws://127.0.0.1:{}/ws)",
                           *port, *port)
            << std::endl;

  boost::asio::signal_set stop(ioc, SIGINT, SIGTERM);
  stop.async_wait([&ioc](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  std::cout << "dev-control-plane: stopped" << std::endl;
  return 0;
}
