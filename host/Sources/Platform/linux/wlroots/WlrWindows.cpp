/*
 * Builds the window list from one snapshot of sway's layout tree. A recursive walk turns each
 * showing view into a window and sorts it into a group by how it stacks; the groups are then
 * joined front to back. The order of the walk matters, since it becomes the order within each
 * group. A failed connection, a missing reply or a mistyped field gives an empty list, never a
 * partial one.
 */
#include "Platform/linux/wlroots/WlrWindows.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/linux/wlroots/WlrSwayIpc.h"

namespace tolvane::platform {

namespace {

// One view of sway's tree.
DesktopWindows::Window swayWindow(const nlohmann::json& node) {
    DesktopWindows::Window entry;
    Finder::Window& window = entry.window;
    // A node without a rect gets an empty object, and so bounds of all zeros.
    const auto rect = node.value("rect", nlohmann::json::object());
    window.bounds =
        Rect{rect.value("x", 0.0), rect.value("y", 0.0), rect.value("width", 0.0), rect.value("height", 0.0)};
    window.pid = node.value("pid", 0);
    if (auto id = node.find("id"); id != node.end() && id->is_number_unsigned()) window.id = id->get<std::uint64_t>();
    // Gives an empty string for a missing key and also for null, where value() would throw.
    const auto string = [](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    window.program = string(node, "app_id");
    std::string instance;
    // The class only stands in when there is no app id, but the instance is read either way,
    // because it alone can mark a file manager below.
    if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
        if (window.program.empty()) window.program = string(*props, "class");
        instance = string(*props, "instance");
    }
    window.fileManager = isFileManager(window.program) || isFileManager(instance);
    window.title = string(node, "name");
    if (auto w = node.find("window"); w != node.end() && w->is_number_unsigned())
        entry.xWindow = w->get<std::uint32_t>();
    return entry;
}

// The views of one branch of sway's tree that show, sorted by how they stack.
struct Stacks {
    std::vector<DesktopWindows::Window> fullscreen, floating, tiled;
    std::optional<DesktopWindows::Window> focusedFloat;
};

void swayWindows(const nlohmann::json& node, bool floating, Stacks& stacks) {
    if (!node.is_object()) return;
    const auto children = node.value("nodes", nlohmann::json::array());
    const auto floaters = node.value("floating_nodes", nlohmann::json::array());
    // Only a leaf with a pid counts as a view; anything else is walked for its children.
    const bool view = node.contains("pid") && children.empty() && floaters.empty();
    if (view) {
        // A view that doesn't say it is visible is left out.
        if (!node.value("visible", false)) return;
        auto entry = swayWindow(node);
        // Tested before floating, so a floating view made full-screen goes to the front group.
        if (node.value("fullscreen_mode", 0) != 0) {
            stacks.fullscreen.push_back(std::move(entry));
        } else if (floating) {
            if (node.value("focused", false)) {
                stacks.focusedFloat = std::move(entry);
            } else {
                stacks.floating.push_back(std::move(entry));
            }
        } else {
            stacks.tiled.push_back(std::move(entry));
        }
        return;
    }
    // The flag is handed down, so views tiled inside a floating container count as floating too.
    for (const auto& child : children) swayWindows(child, floating, stacks);
    // Later floating windows are above earlier ones.
    for (auto it = floaters.rbegin(); it != floaters.rend(); ++it) swayWindows(*it, true, stacks);
}

}  // namespace

std::vector<DesktopWindows::Window> WlrWindows::windows() {
    auto ipc = WlrSwayIpc::open(socket_);
    if (!ipc.ok()) return {};
    const auto tree = (*ipc)->request(WlrSwayIpc::getTree, "");
    if (!tree || !tree->is_object()) return {};
    Stacks stacks;
    try {
        swayWindows(*tree, false, stacks);
    } catch (const nlohmann::json::exception&) {
        return {};  // a field of another type than sway's own
    }
    std::vector<Window> out = std::move(stacks.fullscreen);
    // For floating views A, B, C in tree order with B focused, the walk kept B apart and gathered
    // C, A, so the list reads B, C, A.
    if (stacks.focusedFloat) out.push_back(std::move(*stacks.focusedFloat));
    for (auto& w : stacks.floating) out.push_back(std::move(w));
    for (auto& w : stacks.tiled) out.push_back(std::move(w));
    return out;
}

}  // namespace tolvane::platform
