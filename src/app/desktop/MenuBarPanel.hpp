#pragma once

#include <optional>
#include <string>

#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/desktop/MenuBarModel.hpp"
#include "app/desktop/Palette.hpp"

namespace bexil::desktop {

// The tray panel: draws a MenuBarModel and runs its rows. Shown from the
// tray icon where a tray host exists, else as a plain window.
class MenuBarPanel : public QWidget {
public:
    explicit MenuBarPanel(MenuBarModel& model, QWidget* parent = nullptr);

    // The tray icon's picture: the update mark while an update is offered,
    // else the program's mark, dimmed while the daemon is stopped.
    QIcon trayIcon() const;
    // Draws that picture on the tray icon now and again whenever what it
    // shows changes: the daemon's state or the update offered.
    void drawTrayIconOn(QSystemTrayIcon& tray);
    // The row button with that title, for tests.
    QPushButton* rowButton(const QString& title) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void redrawTrayIcon();
    // What the panel draws, as one text: a change that leaves it as it is
    // rebuilds nothing.
    std::string drawnState() const;
    QWidget* header();
    QWidget* updateCard();
    QWidget* row(const MenuBarModel::Row& row);
    // A menu row: icon, title and the row's pressed fill.
    QPushButton* menuRow(const std::string& iconName, const QString& title, const Rgba& iconColour, bool enabled);

    MenuBarModel& model_;
    ChangePublisher::Subscription modelSubscription_;
    ChangePublisher::Subscription updateSubscription_;
    QVBoxLayout* layout_ = nullptr;
    QTimer toastTimer_;
    std::optional<std::string> drawn_;
    QPointer<QSystemTrayIcon> tray_;
    // What the tray icon shows: the update mark, or the program's mark lit or dimmed.
    int trayMark_ = -1;
};

}  // namespace bexil::desktop
