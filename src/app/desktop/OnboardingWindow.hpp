#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/desktop/OnboardingModel.hpp"
#include "app/desktop/PairingQRView.hpp"
#include "app/desktop/SignInForm.hpp"

namespace bexil::desktop {

// The onboarding window, 500 x 580: header, step pills and the step shown,
// all drawn from an OnboardingModel.
class OnboardingWindow : public QWidget {
public:
    OnboardingWindow(OnboardingModel& model, PairingQRModel::Now now, QWidget* parent = nullptr);

    // Called when the window closes, with what closing means.
    std::function<void(OnboardingModel::CloseOutcome)> onClosed;
    // The maker's web site, for the "/terms" and "/privacy" links, and what
    // opens an address in the user's browser.
    std::string siteURL;
    std::function<void(const std::string& url)> openURL;
    PairingQRView* pairingView() const { return pairing_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildLogin();
    QWidget* buildPermissions();
    QWidget* buildAgents();
    QWidget* buildReady();
    void render();
    void renderPills();
    void renderLogin();
    void renderPermissions();
    void renderAgents();
    void enterStep(OnboardingModel::OnboardingStep step);

    OnboardingModel& model_;
    PairingQRModel::Now now_;
    ChangePublisher::Subscription subscription_;
    std::optional<OnboardingModel::OnboardingStep> shownStep_;
    QTimer permissionPoll_;
    QHBoxLayout* pills_ = nullptr;
    QStackedWidget* steps_ = nullptr;
    // sign-in
    QWidget* emailForm_ = nullptr;
    std::unique_ptr<SignInForm> signIn_;
    QLabel* mismatch_ = nullptr;
    QLabel* error_ = nullptr;
    // permissions
    QLabel* permIcon_ = nullptr;
    QLabel* permTitle_ = nullptr;
    QLabel* permCounter_ = nullptr;
    QLabel* permWhy_ = nullptr;
    QLabel* permWithout_ = nullptr;
    QLabel* permProgress_ = nullptr;
    QWidget* permBar_ = nullptr;
    QPushButton* permAction_ = nullptr;
    QPushButton* permSkip_ = nullptr;
    QLabel* permDots_ = nullptr;
    QPointer<QMessageBox> restartAlert_;
    // agents
    QScrollArea* agentScroll_ = nullptr;
    QVBoxLayout* agentList_ = nullptr;
    QPushButton* agentContinue_ = nullptr;
    // ready
    QVBoxLayout* readyColumn_ = nullptr;
    PairingQRView* pairing_ = nullptr;
};

}  // namespace bexil::desktop
