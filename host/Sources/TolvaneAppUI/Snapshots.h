#pragma once
// The snapshot mode: draws the app's windows and panel in the catalogue's
// sample states, in the light and the dark look, at scale 1 and 2 ("@2x"
// before the extension), into PNG files in a folder.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "TolvaneAppCore/SnapshotCatalogue.h"

class QWidget;

namespace tolvane {

namespace platform {
class UserDefaults;
}

namespace ui {

struct SnapshotRun {
    std::filesystem::path folder;
    snapshots::Filter filter;
    // The acknowledgements text; nullopt: the source tree's notices file.
    std::optional<std::string> acknowledgements;
    // The model's settings store: its "keepAwake" entry is put back afterwards.
    std::shared_ptr<platform::UserDefaults> defaults;
    // Shown each view as it is drawn, with its file name (light and dark,
    // once per look); for checks of what the views say.
    std::function<void(const std::string& file, const QWidget& view)> inspect;
};

// Needs a QApplication. Draws everything, writes the files ("could not
// write …" lines for failures on `out`), then "wrote snapshots to " and the
// folder. Returns the number of files written.
int renderSnapshots(const SnapshotRun& run, std::shared_ptr<HostModel> model, std::ostream& out);

}  // namespace ui
}  // namespace tolvane
