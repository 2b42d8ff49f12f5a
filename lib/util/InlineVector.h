#ifndef CV_UTIL_INLINEVECTOR_H
#define CV_UTIL_INLINEVECTOR_H

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

// An array whose first N elements live inside the object: making and
// dropping one of at most N elements allocates nothing, a larger one takes
// one heap block. It is for the per-slot tables of objects made by the
// hundred thousand (a scheduling attempt's candidate), most of which have
// a slot or two.
//
// The count constructor makes default elements of any default-constructible
// type, non-movable ones too: the elements are built in place and never
// moved. Growing (resize, assign past the capacity) moves the elements
// bytewise and is only there for trivially copyable types.
template <class T, size_t N>
class InlineVector {
    static_assert(N > 0, "an inline vector keeps at least one element inside");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the heap block has the default alignment");

public:
    InlineVector() = default;
    explicit InlineVector(size_t count) {
        reserve(count);
        for (; size_ < count; ++size_) new (data_ + size_) T();
    }
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;
    ~InlineVector() {
        clear();
        if (!isInline()) ::operator delete(data_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // As std::vector's: shortens, or appends copies of `value`.
    void resize(size_t count, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>, "only a trivially copyable element grows bytewise");
        if (count < size_) {
            size_ = count;
            return;
        }
        const T copy = value;   // `value` may be an element the growth moves
        reserve(count);
        for (; size_ < count; ++size_) data_[size_] = copy;
    }
    // As std::vector's: `count` copies of `value` replace the elements.
    void assign(size_t count, const T& value) {
        const T copy = value;
        size_ = 0;
        resize(count, copy);
    }

private:
    bool isInline() const { return data_ == reinterpret_cast<const T*>(inline_); }

    void clear() {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
        size_ = 0;
    }

    // Room for `count` elements; the elements held move bytewise (a fresh
    // vector holds none, so its type need not be copyable).
    void reserve(size_t count) {
        if (count <= capacity_) return;
        size_t capacity = capacity_ * 2;
        if (capacity < count) capacity = count;
        T* block = static_cast<T*>(::operator new(capacity * sizeof(T)));
        if (size_ > 0) std::memcpy(static_cast<void*>(block), static_cast<const void*>(data_), size_ * sizeof(T));
        if (!isInline()) ::operator delete(data_);
        data_ = block;
        capacity_ = capacity;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    size_t size_ = 0;
    size_t capacity_ = N;
};

#endif
