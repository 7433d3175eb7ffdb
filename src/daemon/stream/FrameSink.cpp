#include "daemon/stream/FrameSink.hpp"

#include <boost/asio/post.hpp>

#include "daemon/stream/VideoFrame.hpp"

namespace bexil::stream {

namespace {

// A frame that did not reach the phone: the link gets a lower rate, and the
// next frame is a keyframe, since the frames after a lost one refer to a
// picture the phone never got.
void frameLost(BitrateFeedback& encoder) {
    encoder.reportDrop();
    encoder.requestKeyFrame();
}

}  // namespace

FrameSink::FrameSink(boost::asio::any_io_executor mainExecutor, FrameRoute route,
                     std::weak_ptr<BitrateFeedback> encoder)
    : mainExecutor_(std::move(mainExecutor)), route_(std::move(route)), encoder_(std::move(encoder)) {}

std::shared_ptr<FrameSink> FrameSink::attach(const std::shared_ptr<H264Encoder>& encoder,
                                             boost::asio::any_io_executor mainExecutor, FrameRoute route) {
    auto sink =
        std::make_shared<FrameSink>(std::move(mainExecutor), std::move(route), std::weak_ptr<BitrateFeedback>(encoder));
    encoder->setOnEncodedFrame([sink](Bytes body) { sink->sendEncodedFrame(std::move(body)); });
    return sink;
}

void FrameSink::sendEncodedFrame(Bytes body) {
    // The relay route seals the body and puts the tag in front itself.
    Bytes message = route_.isRelay ? std::move(body) : makeVideoFrameMessage(body);

    {
        std::unique_lock lock(inFlight_->mutex);
        if (inFlight_->sending) {
            lock.unlock();
            ++inFlightDrops_;
            if (auto encoder = encoder_.lock()) frameLost(*encoder);
            return;
        }
        inFlight_->sending = true;
    }

    boost::asio::post(mainExecutor_,
                      [route = route_, inFlight = inFlight_, weak = encoder_, message = std::move(message)]() mutable {
                          auto encoder = weak.lock();
                          if (route.isRelay) {
                              auto finished = [inFlight, encoder](bool sent) {
                                  inFlight->clear();
                                  if (!encoder) return;
                                  // A frame that never left is a lost frame.
                                  if (sent)
                                      encoder->reportSuccess();
                                  else
                                      frameLost(*encoder);
                              };
                              if (!route.relaySend) return finished(false);
                              route.relaySend(std::move(message), std::move(finished));
                              return;
                          }
                          inFlight->clear();
                          if (!route.lanBroadcast) {
                              if (encoder) encoder->reportSuccess();
                              return;
                          }
                          route.lanBroadcast(std::move(message), [weak](bool sent) {
                              auto encoder = weak.lock();
                              if (!encoder) return;
                              if (sent) return encoder->reportSuccess();
                              frameLost(*encoder);
                          });
                      });
}

}  // namespace bexil::stream
