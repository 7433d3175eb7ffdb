#pragma once

#include <memory>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include "app/desktop/PairingQRModel.hpp"

namespace bexil::desktop {

// Draws a PairingQRModel: the QR code (sharp modules, 140 x 140), the
// connection code, "refresh code" once expired, and the success message.
class PairingQRView : public QWidget {
public:
    explicit PairingQRView(std::unique_ptr<PairingQRModel> model, QWidget* parent = nullptr);

    PairingQRModel& model() noexcept { return *model_; }
    // The image shown at 140 x 140 points.
    QPixmap shownQr() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();

    std::unique_ptr<PairingQRModel> model_;
    ChangePublisher::Subscription subscription_;
    QTimer ticker_;
    QTimer successDelay_;
    bool appeared_ = false;
    bool wasPaired_ = false;
    QStackedWidget* stack_ = nullptr;
    QLabel* qr_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* cannotPair_ = nullptr;
    QLabel* code_ = nullptr;
    QPushButton* refresh_ = nullptr;
};

}  // namespace bexil::desktop
