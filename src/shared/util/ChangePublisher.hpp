#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace bexil {

// The change notice of an observable object: observers are told just before
// a published value changes. It belongs to its object's executor and is
// neither locked nor thread-safe.
class ChangePublisher {
public:
    using Observer = std::function<void()>;

    // Keeps the observer registered while the returned handle lives.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription() { reset(); }
        void reset() {
            if (auto list = list_.lock()) list->erase(id_);
            list_.reset();
        }

    private:
        friend class ChangePublisher;
        Subscription(std::weak_ptr<std::map<std::uint64_t, Observer>> list, std::uint64_t id)
            : list_(std::move(list)), id_(id) {}
        std::weak_ptr<std::map<std::uint64_t, Observer>> list_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(Observer observer) {
        auto id = nextId_++;
        observers_->emplace(id, std::move(observer));
        return Subscription(observers_, id);
    }

    // Calls every observer; one may unsubscribe itself or others meanwhile.
    void notify() const {
        auto snapshot = *observers_;
        for (auto& [id, observer] : snapshot)
            if (observers_->count(id)) observer();
    }

private:
    std::shared_ptr<std::map<std::uint64_t, Observer>> observers_ =
        std::make_shared<std::map<std::uint64_t, Observer>>();
    std::uint64_t nextId_ = 0;
};

// Announces the change, then stores the value.
template <class T, class U>
void publish(ChangePublisher& publisher, T& field, U&& value) {
    publisher.notify();
    field = std::forward<U>(value);
}

}  // namespace bexil
