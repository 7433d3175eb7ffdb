#include "app/desktop/PairingQRModel.hpp"

#include "app/desktop/QrCode.hpp"
#include "shared/account/PairingService.hpp"

namespace bexil::desktop {

PairingQRModel::PairingQRModel(std::optional<Uuid> machineId, std::unique_ptr<PairingBackend> backend, Now now,
                               std::function<void()> onPaired)
    : machineId_(machineId), backend_(std::move(backend)), now_(std::move(now)), onPaired_(std::move(onPaired)) {}

std::optional<std::string> PairingQRModel::displayedCode() const {
    if (!qrConnectionCode_) return std::nullopt;
    return PairingService::formatConnectionCode(*qrConnectionCode_);
}

void PairingQRModel::appear() {
    onScreen_ = true;
    generateQR();
}

void PairingQRModel::machineIdArrived(Uuid machineId) {
    if (machineId_) return;
    machineId_ = machineId;
    if (onScreen_) generateQR();
}

void PairingQRModel::followDaemon(DaemonControl& daemon) {
    auto follow = [this, &daemon] {
        if (auto id = daemon.machineId()) machineIdArrived(*id);
        auto reason = machineId_ ? std::nullopt : daemon.lastError();
        if (reason == cannotPairReason_) return;
        cannotPairReason_ = std::move(reason);
        changed();
    };
    daemonSubscription_ = daemon.changes().subscribe(follow);
    follow();
}

void PairingQRModel::generateQR() {
    if (!machineId_ || isGeneratingQR_) return;
    isGeneratingQR_ = true;
    changed();
    std::weak_ptr<char> alive = alive_;
    backend_->createPairing(*machineId_, [this, alive](std::optional<CreatedPairing> pairing) {
        if (alive.expired()) return;
        if (pairing) {
            token_ = pairing->token;
            qrPayloadURL_ = pairing->link;
            qrConnectionCode_ = pairing->connectionCode;
            qrExpiresAt_ = pairing->expiresAt;
            qrImage_ = makeQRImage(pairing->link);
            updateTimeRemaining();
        }
        // A failed creation leaves whatever pairing was shown before.
        isGeneratingQR_ = false;
        changed();
    });
}

void PairingQRModel::updateTimeRemaining() {
    if (!qrExpiresAt_) {
        qrTimeRemaining_ = 0;
        return;
    }
    auto left = std::chrono::duration<double>(*qrExpiresAt_ - now_()).count();
    qrTimeRemaining_ = left > 0 ? left : 0;
}

void PairingQRModel::tick() {
    updateTimeRemaining();
    checkPair();
    changed();
}

void PairingQRModel::checkPair() {
    ++pairCheckTick_;
    if (pairCheckTick_ % 3 != 0) return;
    if (isPaired_ || isCheckingPair_ || !token_ || !machineId_) return;
    isCheckingPair_ = true;
    auto token = *token_;
    std::weak_ptr<char> alive = alive_;
    backend_->pendingPairings(*machineId_, token, [this, alive, token](std::optional<std::size_t> pending) {
        if (alive.expired()) return;
        isCheckingPair_ = false;
        // A pairing that expired disappears from the table as well, and an
        // answer for a replaced token speaks of another pairing: neither is
        // the phone's claim.
        updateTimeRemaining();
        bool current = token_ && *token_ == token;
        if (pending && *pending == 0 && current && qrTimeRemaining_ > 0) isPaired_ = true;
        changed();
    });
}

void PairingQRModel::successDelayElapsed() {
    if (!isPaired_ || pairedReported_) return;
    pairedReported_ = true;
    if (onPaired_) onPaired_();
}

}  // namespace bexil::desktop
