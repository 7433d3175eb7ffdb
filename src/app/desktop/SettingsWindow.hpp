#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop/SettingsModel.hpp"
#include "app/desktop/SignInForm.hpp"

namespace bexil::desktop {

// The settings window, 420 x 380: the Account and Connection tabs drawn
// from a SettingsModel.
class SettingsWindow : public QTabWidget {
public:
    explicit SettingsWindow(SettingsModel& model, QWidget* parent = nullptr);

    QDialog* deleteDialog() const { return deleteDialog_; }

    // The maker's web site, for the "/terms" and "/privacy" links, and what
    // opens an address in the user's browser.
    std::string siteURL;
    std::function<void(const std::string& url)> openURL;

private:
    QWidget* buildAccount();
    QWidget* buildConnection();
    void render();

    SettingsModel& model_;
    ChangePublisher::Subscription subscription_;
    QStackedWidget* accountPages_ = nullptr;
    QLabel* initials_ = nullptr;
    QLabel* emailLine_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QLabel* deleteError_ = nullptr;
    std::unique_ptr<SignInForm> signIn_;
    QWidget* emailForm_ = nullptr;
    QLabel* formMessage_ = nullptr;
    QLabel* status_ = nullptr;
    QPointer<QDialog> deleteDialog_;
};

}  // namespace bexil::desktop
