/*
 * Moves the application out of a temporary place at start-up, if the user agrees. The bundle's
 * path alone decides whether to ask; on consent the bundle is copied and a relaunch of the copy is
 * requested. The original bundle is left where it is. The caller goes on only when no move was
 * called for, since every path after the question returns false.
 */
#include "app/desktop/Relocation.hpp"

#include <array>
#include <string_view>

#include <QMessageBox>
#include <QPushButton>

#include "platform/ThisProcess.hpp"

namespace bexil::desktop {

std::optional<std::filesystem::path> relocationTarget(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& home, const std::string& name) {
    constexpr std::array<std::string_view, 3> kMountPrefixes = {"/media/", "/run/media/", "/mnt/"};
    auto path = bundle.string();
    bool mounted = false;
    for (auto prefix : kMountPrefixes) mounted = mounted || path.starts_with(prefix);
    // The mount prefixes count only at the start of the path, while a Downloads folder counts at
    // any depth: /home/u/Downloads/X.app matches, /home/u/Downloads2/X.app does not.
    if (!mounted && path.find("/Downloads/") == std::string::npos) return std::nullopt;
    return home / "Applications" / (name + ".app");
}

std::optional<std::string> copyBundle(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::error_code ec;
    // A failed removal shows as the copy's failure below.
    std::filesystem::remove_all(destination, ec);
    std::filesystem::create_directories(destination.parent_path(), ec);
    // Symbolic links are copied as links, not followed. Each call here resets `ec`, so the check
    // below sees the copy's result alone.
    std::filesystem::copy(source, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

bool relocateIfNeeded(const std::filesystem::path& bundle, const std::filesystem::path& home, const std::string& name,
                      DesktopShell& shell, const std::vector<std::string>& arguments) {
    auto target = relocationTarget(bundle, home, name);
    if (!target) return true;
    auto question =
        QString::fromStdString(name + " is running from a removable disk or a Downloads folder. Move it to " +
                               target->parent_path().string() + " and relaunch it from there?");
    QMessageBox ask(QMessageBox::Information, "Move to ~/Applications?", question);
    ask.setObjectName("relocation");
    // A lone "&" would mark a keyboard shortcut and vanish from the button.
    auto* move = ask.addButton("Move && Launch", QMessageBox::AcceptRole);
    move->setObjectName("moveAndLaunch");
    ask.addButton("Quit", QMessageBox::RejectRole);
    ask.setDefaultButton(move);
    ask.exec();
    // Quit and closing the box both land here, before anything on disk has been touched.
    if (ask.clickedButton() != move) return false;
    if (auto error = copyBundle(bundle, *target)) {
        QMessageBox::critical(nullptr, "Could not move to ~/Applications", QString::fromStdString(*error));
        return false;
    }
    // Reached only after a complete copy. The process id tells the shell which instance has to end
    // before the copy starts.
    shell.relaunchAfterExit(thisProcessId(), *target / "bexil", arguments);
    return false;
}

}  // namespace bexil::desktop
