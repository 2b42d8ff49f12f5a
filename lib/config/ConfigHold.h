#ifndef CV_CONFIG_CONFIGHOLD_H
#define CV_CONFIG_CONFIGHOLD_H

#include <utility>

// An owner's hold on a configuration object: one counted reference, given
// back when the object is replaced or the holder goes. Others that found
// the object (with a reference of their own) keep it alive after that.
template <class T>
class ConfigHold {
public:
    ConfigHold() = default;
    explicit ConfigHold(T* object) { reset(object); }
    ~ConfigHold() { reset(nullptr); }
    ConfigHold(const ConfigHold&) = delete;
    ConfigHold& operator=(const ConfigHold&) = delete;

    // Holds `object` (null: nothing) and lets go of the one held before.
    void reset(T* object) {
        if (object) object->get_ref(LABEL);
        T* old = std::exchange(held_, object);
        if (old) old->rel_ref(LABEL);
    }
    T* get() const { return held_; }
    T* operator->() const { return held_; }
    explicit operator bool() const { return held_ != nullptr; }

private:
    static constexpr char LABEL[] = "ConfigHold";
    T* held_ = nullptr;
};

#endif
