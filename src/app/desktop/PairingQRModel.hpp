#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>

#include "app/desktop/DesktopServices.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::desktop {

// The pairing view's state: creates a pairing of the machine row, shows its
// link as a QR code and its connection code, polls for the phone's claim on
// every third 1 s tick and tells its owner 2 s after the claim. UI thread.
class PairingQRModel {
public:
    using Now = std::function<Timestamp()>;
    static constexpr std::chrono::seconds kSuccessDelay{2};

    PairingQRModel(std::optional<Uuid> machineId, std::unique_ptr<PairingBackend> backend, Now now,
                   std::function<void()> onPaired);

    const std::optional<Uuid>& machineId() const noexcept { return machineId_; }
    const std::optional<std::string>& qrPayloadURL() const noexcept { return qrPayloadURL_; }
    const std::optional<std::string>& qrConnectionCode() const noexcept { return qrConnectionCode_; }
    // The code as shown: upper case in three groups of four when it has twelve characters.
    std::optional<std::string> displayedCode() const;
    double qrTimeRemaining() const noexcept { return qrTimeRemaining_; }
    const QImage& qrImage() const noexcept { return qrImage_; }
    bool isGeneratingQR() const noexcept { return isGeneratingQR_; }
    bool isPaired() const noexcept { return isPaired_; }
    bool isCheckingPair() const noexcept { return isCheckingPair_; }
    int pairCheckTick() const noexcept { return pairCheckTick_; }
    bool showsRefresh() const noexcept { return qrTimeRemaining_ <= 0 && qrPayloadURL_.has_value(); }
    ChangePublisher& changes() noexcept { return changes_; }

    // The view came on screen.
    void appear();
    // The "refresh code" button.
    void refresh() { generateQR(); }
    // The machine id arrived after the view appeared (the daemon registers
    // the machine as it starts); a view still waiting for one pairs it now.
    void machineIdArrived(Uuid machineId);
    // Follows the daemon for as long as this model lives: its machine id
    // once registered and, while there is none, its last error as the
    // reason this machine cannot be paired.
    void followDaemon(DaemonControl& daemon);
    // Why no pairing can be made yet; nothing while one can, or is made.
    const std::optional<std::string>& cannotPairReason() const noexcept { return cannotPairReason_; }
    // The 1 s timer.
    void tick();
    // The success content stayed on screen for kSuccessDelay.
    void successDelayElapsed();

private:
    void generateQR();
    void updateTimeRemaining();
    void checkPair();
    void changed() { changes_.notify(); }

    std::optional<Uuid> machineId_;
    std::unique_ptr<PairingBackend> backend_;
    Now now_;
    std::function<void()> onPaired_;
    bool onScreen_ = false;
    bool pairedReported_ = false;

    std::optional<std::string> token_;
    std::optional<std::string> qrPayloadURL_;
    std::optional<std::string> qrConnectionCode_;
    std::optional<Timestamp> qrExpiresAt_;
    double qrTimeRemaining_ = 0;
    QImage qrImage_;
    bool isGeneratingQR_ = false;
    bool isPaired_ = false;
    bool isCheckingPair_ = false;
    int pairCheckTick_ = 0;
    std::optional<std::string> cannotPairReason_;
    ChangePublisher changes_;
    ChangePublisher::Subscription daemonSubscription_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil::desktop
