/*
 * Prepares what an application run needs on disk and in its environment. A test copies a built
 * bundle into its temporary directory, changes the copy's UI bundle or window rectangle, and
 * starts the program with the variables returned here. The changing functions work in place, so
 * they belong on a copy and before the start.
 */
#include "tests/shell/support/TestFiles.h"

#include <sys/stat.h>

#include <QRegularExpression>
#include <QString>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace shelltest {

namespace fs = std::filesystem;

fs::path builtBundle(const std::string& app) {
    return fs::path(QIR_TEST_BUNDLE_ROOT) / app;
}

fs::path testUiBundle(const std::string& name) {
    return fs::path(QIR_TEST_UI_BUNDLES) / name;
}

fs::path copyBundle(const fs::path& bundle, const fs::path& into) {
    const fs::path copy = into / bundle.filename();
    fs::create_directories(copy);
    fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return copy;
}

void replaceUiBundle(const fs::path& bundle, const fs::path& uiBundle) {
    const fs::path target = bundle / "Resources" / "UIBundle";
    // Files of the old UI bundle would otherwise remain beside the new ones.
    fs::remove_all(target);
    fs::create_directories(target);
    fs::copy(uiBundle, target, fs::copy_options::recursive);
}

void setInterfaceRect(const fs::path& bundle, int x, int y, int width, int height) {
    const fs::path file = bundle / "Resources" / "MainMenu.interface";
    const std::string text = readFile(file);
    // The pattern stops before the line break, so the lines that follow stay as they are.
    const QString rect =
        QStringLiteral("contentRect = %1 %2 %3 %4").arg(x).arg(y).arg(width).arg(height);
    const std::string changed =
        QString::fromStdString(text)
            .replace(QRegularExpression(QStringLiteral("contentRect *=[^\n]*")), rect)
            .toStdString();
    // Also throws when the file already holds exactly this rectangle, since the text is then
    // unchanged too.
    if (changed == text) {
        throw std::runtime_error("no contentRect in " + file.string());
    }
    writeFile(file, changed);
}

std::map<std::string, std::string> appEnvironment(const fs::path& home) {
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    // Qt expects the runtime directory to be accessible to its owner only, and complains
    // otherwise.
    chmod(runtime.c_str(), 0700);
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"QT_LOGGING_RULES", "qirkit.*.debug=true;uiengine.*.debug=true"},
        {"QT_MESSAGE_PATTERN", "%{if-category}%{category}: %{endif}%{message}"},
    };
}

std::map<std::string, std::string> offscreenEnvironment(const fs::path& home) {
    auto env = appEnvironment(home);
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["QT_QUICK_BACKEND"] = "software";
    return env;
}

}  // namespace shelltest
