/*
 * Runs the program's start-up steps against a fake window shell and a temporary data folder, and
 * checks what they ask for and report. The context handed to setup records threads, tasks and
 * loops instead of running them, so a test sees what would start and may run a thread body by
 * hand. Scan events emitted on the app then pass through the listeners that setup registered,
 * which change the process-wide scan flag and the tray's tooltip. Other tests call single steps
 * directly to pin the hidden start, the tray menu and the tray's language.
 */
#include "setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "api/dispatch_helpers.h"
#include "api/local_server.h"
#include "paths.h"
#include "records/exclusions.h"
#include "records/settings.h"
#include "scan_in_flight.h"
#include "support/test_support.h"
#include "tray.h"
#include "util/error.h"

namespace korvanel {
namespace {

using testing::LocaleEnv;
using testing::TempDir;
using testing::write_text;

// The menu's texts (open, quick scan, quit) and the idle tooltip in each language.
const std::vector<std::string> kEnglishTray = {"Open Korvanel", "Quick scan now", "Quit",
                                               "Korvanel — Idle"};
const std::vector<std::string> kSpanishTray = {"Abrir Korvanel", "Análisis rápido ahora", "Salir",
                                               "Korvanel — Inactivo"};

// The texts of the items with an id, in order.
std::vector<std::string> item_texts(const std::vector<shell::TrayItem>& items) {
  std::vector<std::string> texts;
  for (const shell::TrayItem& item : items) {
    // Separators have an empty id and are left out, so four menu items give three texts.
    if (!item.id.empty()) texts.push_back(item.text);
  }
  return texts;
}

// Records what the setup routine asks of the window shell.
class FakeShell final : public shell::ShellControl {
 public:
  void hide_main_window() override { calls.push_back("hide"); }
  // The argument shows up in the recorded word, so a test can tell a plain show from one that also
  // restores a minimized window.
  void show_main_window(bool unminimize) override {
    calls.push_back(unminimize ? "show+restore" : "show");
  }
  void build_tray(shell::TraySpec spec) override {
    calls.push_back("tray");
    // The call is recorded before it fails, so with tray_error set "tray" appears in calls while
    // tray stays empty.
    if (tray_error) throw Error(*tray_error);
    tray = std::move(spec);
  }
  void set_tray_tooltip(std::string text) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(std::move(text));
  }
  void set_tray_labels(std::vector<shell::TrayItem> items) override {
    std::lock_guard lock(mutex);
    labels.push_back(std::move(items));
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }

  std::vector<std::string> calls;
  std::optional<std::string> tray_error;
  std::optional<shell::TraySpec> tray;
  // Guards tooltips and labels; calls and tray are written without it.
  std::mutex mutex;
  std::vector<std::string> tooltips;
  std::vector<std::vector<shell::TrayItem>> labels;
};

class SetupTest : public ::testing::Test {
 protected:
  // Builds a context whose callbacks store into this fixture, so it must not outlive the test. The
  // app pointer is copied at the time of the call: a test that replaces app has to do so before it
  // asks for a context.
  SetupContext context(std::vector<std::string> args = {"/usr/bin/korvanel"}) {
    SetupContext c;
    c.app = app;
    c.shell = &shell;
    c.args = std::move(args);
    c.start_scan_job = [this](std::string_view kind, std::shared_ptr<AppHandle>) {
      scans.emplace_back(kind);
    };
    // The body is kept, not started, so nothing here runs at the same time as the test unless the
    // test calls the body itself.
    c.spawn = [this](std::string name, std::function<void()> body) {
      threads.emplace_back(std::move(name), std::move(body));
    };
    c.spawn_task = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    // Just the name is kept; a loop body may never return, so it is dropped.
    c.spawn_loop = [this](std::string name, std::function<void()>) { loops.push_back(name); };
    c.report = [this](std::string_view line) {
      // The stores are process-wide: when this binary runs as one process, only the first test
      // opens them and later ones are told so. Each ctest case is a process of its own.
      if (!std::string_view(line).ends_with("DB already initialised")) lines.emplace_back(line);
    };
    c.log_error = [this](std::string_view line) { logged.emplace_back(line); };
    // Port 0 lets the system pick a free port, which is why tests match the "listening on" line by
    // its beginning alone.
    c.local_api_port = 0;
    c.local_api_token = &token;
    return c;
  }

  // The flag is shared by the whole process, so a test that leaves it set would otherwise affect
  // the next one.
  void SetUp() override { SCAN_IN_FLIGHT = false; }

  // Must stay above app, whose folders are built from it.
  TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app =
      std::make_shared<HeadlessAppHandle>(dir / "data", dir / "resources");
  FakeShell shell;
  api::local_server::TokenCell token;  // this run's own, as a fresh start of the program has
  std::vector<std::string> scans;
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  std::vector<std::function<void()>> tasks;  // the self-test
  std::vector<std::string> loops;             // long-lived loops, each on a thread of its own
  std::vector<std::string> lines;
  std::vector<std::string> logged;
};

TEST_F(SetupTest, RunsEveryStepAndKeepsTheFlagAndTooltipFromScanEvents) {
  // Rules, exclusions and leftovers are all written before setup runs, since its steps look for
  // them at start.
  write_text(dir / "resources/rules/a.yar", "rule a { condition: true }");
  write_text(dir / "data/exclusions.json", R"({"paths":["/srv/big"]})");
  // What killed saves left; a name not of that form is someone else's.
  const std::vector<std::pair<const char*, bool>> leftovers = {
      {"settings.json.Ab12Cd.tmp", false},
      {"exclusions.json.x9Y8z7.tmp", false},
      {"signature_meta.json.Qw3Er4.tmp", false},
      {"settings.json.not-ours.tmp", true},
  };
  // The three names to be removed have six letters and digits before ".tmp"; "not-ours" does not
  // fit that form and its file must survive.
  for (const auto& [name, stays] : leftovers) write_text(dir / "data" / name, "half");
  setup(context());
  for (const auto& [name, stays] : leftovers) {
    EXPECT_EQ(std::filesystem::exists(dir / "data" / name), stays) << name;
  }

  // Failing steps report a line too, so a single line means that none of them failed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[korvanel] local server: listening on http://127.0.0.1:"))
      << lines[0];
  EXPECT_TRUE(std::filesystem::exists(dir / "data/local-api-token.txt"));
  EXPECT_EQ(resources_dir("rules"), dir / "resources/rules");
  EXPECT_TRUE(is_excluded("/srv/big", std::nullopt));
  EXPECT_EQ(shell.calls, std::vector<std::string>{"tray"});
  ASSERT_TRUE(shell.tray.has_value());
  EXPECT_EQ(shell.tray->id, "korvanel-tray");
  EXPECT_EQ(shell.tray->tooltip, "Korvanel — Idle");
  ASSERT_EQ(shell.tray->items.size(), 4u);
  EXPECT_EQ(shell.tray->items[0].id, "open");
  EXPECT_EQ(shell.tray->items[0].text, "Open Korvanel");
  EXPECT_EQ(shell.tray->items[1].id, "quick_scan");
  EXPECT_EQ(shell.tray->items[1].text, "Quick scan now");
  EXPECT_TRUE(shell.tray->items[2].id.empty()) << "a separator";
  EXPECT_EQ(shell.tray->items[3].id, "quit");
  // The threads come in the order setup asked for them, and their bodies have not run.
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0].first, "local-api");
  EXPECT_EQ(threads[1].first, "warm-up");
  EXPECT_EQ(threads[2].first, "realtime");
  EXPECT_EQ(threads[3].first, "boot-scan");
  EXPECT_EQ(tasks.size(), 1u) << "only the self-test uses the shared pool";
  EXPECT_EQ(loops, (std::vector<std::string>{"sig-updates", "scheduler"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "data/history.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data/alerts.db"));

  // The app's listeners run inside emit, so the flag can be checked right after it.
  app->emit("scan-progress", Json::object());
  EXPECT_TRUE(SCAN_IN_FLIGHT.load());
  // A scan that fails clears the flag just as a finished one does, even with a null payload.
  app->emit("scan-error", nullptr);
  EXPECT_FALSE(SCAN_IN_FLIGHT.load());
  app->emit("scan-progress", Json{{"scan_id", 2}});
  app->emit("scan-complete", Json{{"scan_id", 2}});
  EXPECT_FALSE(SCAN_IN_FLIGHT.load());
  EXPECT_EQ(shell.tooltips, (std::vector<std::string>{"Korvanel — Scanning…", "Korvanel — Idle",
                                                      "Korvanel — Scanning…", "Korvanel — Idle"}));
}

TEST_F(SetupTest, HidesTheWindowOnlyForTheExactMinimizedArgument) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/usr/bin/korvanel", "--minimized"}, true},
      {{"--minimized"}, true},
      {{"/usr/bin/korvanel", "--automation", "--minimized"}, true},
      {{"/usr/bin/korvanel"}, false},
      {{"/usr/bin/korvanel", "--Minimized"}, false},
      {{"/usr/bin/korvanel", "--minimized=1"}, false},
      {{"/usr/bin/korvanel", " --minimized"}, false},
      {{"/usr/bin/korvanel", "--minimized\xff"}, false},
  };
  // One shell serves every case, so its calls are cleared first. The argument counts in any place,
  // even as the first entry, and it must match byte for byte. The hide has to come before the tray
  // is built.
  for (const auto& [args, hidden] : cases) {
    shell.calls.clear();
    hide_when_minimized(context(args));
    build_tray_step(context(args));
    const std::vector<std::string> expected =
        hidden ? std::vector<std::string>{"hide", "tray"} : std::vector<std::string>{"tray"};
    EXPECT_EQ(shell.calls, expected) << args.back();
  }
}

TEST_F(SetupTest, FailingStepsAreReportedAndTheRestRuns) {
  write_text(dir / "data/exclusions.json", "{not json");
  shell.tray_error = "no indicator service";
  setup(context());

  ASSERT_EQ(lines.size(), 3u);
  // What follows the prefix is the underlying error's own text, so it is not pinned.
  EXPECT_TRUE(lines[0].starts_with("exclusions::init failed: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[korvanel] local server: listening on ")) << lines[1];
  EXPECT_EQ(lines[2], "tray setup failed (continuing without tray): no indicator service");
  // Of the three lines, just the tray failure also goes to the error log.
  EXPECT_EQ(logged, std::vector<std::string>{lines[2]});
  EXPECT_EQ(threads.size(), 4u) << "the local API, warm-up, real-time and boot-scan threads still start";

  // The tooltip listeners are registered even without a tray; the shell ignores the change.
  app->emit("scan-progress", Json::object());
  // The tray was never built, yet the tooltip change still reaches the shell, so the listeners do
  // not depend on that step's success.
  EXPECT_EQ(shell.tooltips, std::vector<std::string>{"Korvanel — Scanning…"});
  EXPECT_TRUE(SCAN_IN_FLIGHT.load());
}

TEST_F(SetupTest, NoDataFolderStillStartsEverything) {
  // A plain file sits where a parent folder is needed, so the data folder cannot be created and
  // each store that needs it fails.
  write_text(dir / "blocked", "a file where the data folder should be");
  app = std::make_shared<HeadlessAppHandle>(dir / "blocked/data");
  setup(context());
  const char* prefixes[] = {"history::init_db failed: ", "scan_cache::init_db failed: ",
                            "exclusions::init failed: ", "reputation::init_db failed: ",
                            "alerts::init_db failed: ",
                            "[korvanel] local server: token init failed: "};
  ASSERT_EQ(lines.size(), std::size(prefixes));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];
  }
  // One thread fewer than the four of a full start, in a run where the local server reports that
  // its token failed.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(loops.size(), 2u);
  EXPECT_EQ(shell.calls, std::vector<std::string>{"tray"});
}

TEST_F(SetupTest, TrayMenuItems) {
  const TrayContext tray{app, &shell, context().start_scan_job, context().spawn};
  on_tray_menu_event(tray, "open");
  on_tray_menu_event(tray, "quit");
  // Ids are matched by case and unknown ones are ignored: "Open" and "settings" add nothing to the
  // calls checked below.
  on_tray_menu_event(tray, "Open");
  on_tray_menu_event(tray, "settings");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"show+restore", "exit 0"}));

  // A quick scan from the tray starts on its own thread, even while another scan runs.
  SCAN_IN_FLIGHT = true;
  on_tray_menu_event(tray, "quick_scan");
  on_tray_menu_event(tray, "quick_scan");
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_TRUE(scans.empty()) << "the menu handler does not wait for the scan";
  // Running the stored bodies by hand stands in for the threads, and the scan jobs are requested
  // just now.
  for (auto& [name, body] : threads) body();
  EXPECT_EQ(scans, (std::vector<std::string>{"quick", "quick"}));
}

TEST_F(SetupTest, TheTrayIsBuiltInTheWindowsLanguage) {
  struct Case {
    const char* stored;  // the stored language; "" for none, nullptr for unreadable settings
    const char* locale;
    const std::vector<std::string>& texts;
  };
  const Case cases[] = {
      {"es", "en_US.UTF-8", kSpanishTray},    {"en", "es_ES.UTF-8", kEnglishTray},
      {"", "es_ES.UTF-8", kSpanishTray},      {"", "C", kEnglishTray},
      {nullptr, "es_MX.UTF-8", kSpanishTray},
  };
  for (const Case& c : cases) {
    const LocaleEnv locale(c.locale);
    // Clears what the last case left; the unreadable case needs the path free to make a folder
    // there.
    std::filesystem::remove_all(dir / "data/settings.json");
    if (c.stored != nullptr) {
      settings::save_settings_merged(*app, Json{{"language", c.stored}});
    } else {
      // A folder named settings.json cannot be read as a file, which makes the settings unreadable
      // without touching permissions.
      std::filesystem::create_directories(dir / "data/settings.json");
    }
    build_tray_step(context());
    ASSERT_TRUE(shell.tray.has_value());
    std::vector<std::string> shown = item_texts(shell.tray->items);
    // The expected lists hold the three menu texts and then the idle tooltip, so the tooltip goes
    // last.
    shown.push_back(shell.tray->tooltip);
    EXPECT_EQ(shown, c.texts) << (c.stored ? c.stored : "unreadable") << " " << c.locale;
  }
}

TEST_F(SetupTest, ALanguageSavedRelabelsTheTrayAndKeepsWhetherAScanRuns) {
  const LocaleEnv locale("en_US.UTF-8");
  const SetupContext c = context();
  build_tray_step(c);
  register_tray_tooltip_listeners(c);
  const auto save = [this](const char* s) {
    // Doubled braces are literal ones in fmt, so {"language": "es"} is sent as {"s": {"language":
    // "es"}}.
    const auto answer = testing::call(app, "save_settings", fmt::format(R"({{"s": {}}})", s));
    ASSERT_TRUE(answer && answer->ok) << s;
  };

  app->emit("scan-progress", Json::object());
  save(R"({"language": "es"})");
  ASSERT_EQ(shell.labels.size(), 1u);
  // The last entry of the list is the tooltip, which is not a menu label, hence the end minus one.
  EXPECT_EQ(item_texts(shell.labels[0]),
            std::vector<std::string>(kSpanishTray.begin(), kSpanishTray.end() - 1));
  // The tooltip combines two states: the save changes its language, while the scan begun above
  // keeps it on the scanning text.
  EXPECT_EQ(shell.tooltips.back(), "Korvanel — Analizando…") << "a scan still runs";
  // Saving a setting other than the language must not relabel the tray, so the count of label
  // updates stays at one.
  save(R"({"theme": "light"})");
  EXPECT_EQ(shell.labels.size(), 1u) << "the language stayed";
  app->emit("scan-complete", Json::object());
  EXPECT_EQ(shell.tooltips.back(), "Korvanel — Inactivo");

  save(R"({"language": "en"})");
  ASSERT_EQ(shell.labels.size(), 2u);
  EXPECT_EQ(item_texts(shell.labels[1]),
            std::vector<std::string>(kEnglishTray.begin(), kEnglishTray.end() - 1));
  EXPECT_EQ(shell.tooltips.back(), "Korvanel — Idle");
}

TEST_F(SetupTest, ASpawnFailureIsFatal) {
  SetupContext c = context();
  // Failures of the stores and the tray are reported and passed over, but an Error from spawn
  // leaves setup and reaches the caller.
  c.spawn = [](std::string, std::function<void()>) { throw Error("failed to spawn thread"); };
  EXPECT_THROW(setup(c), Error);
}

}  // namespace
}  // namespace korvanel
