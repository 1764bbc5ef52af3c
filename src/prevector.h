// A vector with a small inline buffer.
//
// `prevector<N, T>` keeps up to N elements inside the object and moves to one
// heap block when it grows beyond that. Scripts (N = 36) and network address
// bytes (N = 16) use it, so most values never touch the heap.
//
// The size word encodes where the elements live: a value up to N is the inline
// size; a value above N means heap storage holding (value - N - 1) elements.
// Appending past the capacity allocates the new size plus half of it;
// resize, reserve and assign allocate exactly what they need. A failed
// allocation is an assertion, never an exception.
//
// Only trivially copyable element types are allowed: elements are moved with
// memcpy/realloc and copies are bytewise.
//
// Thread-safety: none; a prevector is a plain value.
#ifndef QUENTA_PREVECTOR_H
#define QUENTA_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>

template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "prevector moves its elements bytewise");
    static_assert(std::is_unsigned_v<Size> && std::is_signed_v<Diff>);

public:
    using size_type = Size;
    using difference_type = Diff;
    using value_type = T;
    using reference = value_type&;
    using const_reference = const value_type&;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    prevector() noexcept = default;
    explicit prevector(size_type n) { resize(n); }
    prevector(size_type n, const T& value) { assign(n, value); }
    template <std::input_iterator InputIt>
    prevector(InputIt first, InputIt last) { assign(first, last); }
    prevector(std::initializer_list<T> init) { assign(init.begin(), init.end()); }

    prevector(const prevector& other) { assign(other.begin(), other.end()); }
    prevector(prevector&& other) noexcept { swap(other); }
    prevector& operator=(const prevector& other)
    {
        if (&other != this) assign(other.begin(), other.end());
        return *this;
    }
    prevector& operator=(prevector&& other) noexcept
    {
        if (&other != this) {
            release();
            swap(other);
        }
        return *this;
    }
    ~prevector() { release(); }

    size_type size() const noexcept { return is_direct() ? m_size : m_size - N - 1; }
    bool empty() const noexcept { return size() == 0; }
    size_type capacity() const noexcept { return is_direct() ? N : m_union.indirect.capacity; }

    T* data() noexcept { return item_ptr(0); }
    const T* data() const noexcept { return item_ptr(0); }
    iterator begin() noexcept { return item_ptr(0); }
    const_iterator begin() const noexcept { return item_ptr(0); }
    iterator end() noexcept { return item_ptr(size()); }
    const_iterator end() const noexcept { return item_ptr(size()); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    T& operator[](size_type pos) noexcept { return *item_ptr(pos); }
    const T& operator[](size_type pos) const noexcept { return *item_ptr(pos); }
    T& front() noexcept { return *item_ptr(0); }
    const T& front() const noexcept { return *item_ptr(0); }
    T& back() noexcept { return *item_ptr(size() - 1); }
    const T& back() const noexcept { return *item_ptr(size() - 1); }

    /** Sets the size; new elements are value-initialised (zero for bytes). */
    void resize(size_type new_size)
    {
        const size_type cur_size = size();
        if (new_size == cur_size) return;
        if (new_size < cur_size) {
            erase(item_ptr(new_size), end());
            return;
        }
        if (new_size > capacity()) change_capacity(new_size);
        T* const items{storage_for(new_size)};
        std::fill(items + cur_size, items + new_size, T{});
        set_size(new_size);
    }

    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }

    void shrink_to_fit() { change_capacity(size()); }

    void clear() noexcept { set_size(0); }

    void assign(size_type n, const T& value)
    {
        clear();
        if (capacity() < n) change_capacity(n);
        std::fill_n(storage_for(n), n, value);
        set_size(n);
    }

    template <std::input_iterator InputIt>
    void assign(InputIt first, InputIt last)
    {
        if (points_into_self(first)) {
            prevector copy(first, last);
            swap(copy);
            return;
        }
        clear();
        if constexpr (std::forward_iterator<InputIt>) {
            const auto n = static_cast<size_type>(std::distance(first, last));
            if (capacity() < n) change_capacity(n);
            std::copy(first, last, storage_for(n));
            set_size(n);
        } else {
            for (; first != last; ++first) push_back(*first);
        }
    }

    iterator insert(iterator pos, const T& value)
    {
        const size_type p = pos - begin();
        insert(pos, 1, value);
        return item_ptr(p);
    }

    void insert(iterator pos, size_type count, const T& value)
    {
        const T copy{value}; // value may live inside this vector
        const size_type p = pos - begin();
        const size_type new_size = size() + count;
        grow_for_append(new_size);
        T* const at{storage_for(new_size) + p};
        std::memmove(at + count, at, (size() - p) * sizeof(T));
        std::fill_n(at, count, copy);
        set_size(new_size);
    }

    template <std::forward_iterator ForwardIt>
    void insert(iterator pos, ForwardIt first, ForwardIt last)
    {
        const size_type p = pos - begin();
        const auto count = static_cast<size_type>(std::distance(first, last));
        if (count == 0) return;
        const size_type new_size = size() + count;
        if (new_size > capacity()) {
            // The source range may point into this vector: build the result in a new one.
            prevector grown;
            grown.change_capacity(new_size + new_size / 2);
            T* const items{grown.storage_for(new_size)};
            std::copy(begin(), begin() + p, items);
            std::copy(first, last, items + p);
            std::copy(begin() + p, end(), items + p + count);
            grown.set_size(new_size);
            swap(grown);
            return;
        }
        // A source range inside this vector would be shifted under our feet: copy it aside.
        if (points_into_self(first)) {
            const prevector aside(first, last);
            insert(pos, aside.begin(), aside.end());
            return;
        }
        T* const at{storage_for(new_size) + p};
        std::memmove(at + count, at, (size() - p) * sizeof(T));
        std::copy(first, last, at);
        set_size(new_size);
    }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    iterator erase(iterator first, iterator last)
    {
        const size_type removed = last - first;
        if (removed == 0) return first;
        std::memmove(first, last, (end() - last) * sizeof(T));
        set_size(size() - removed);
        return first;
    }

    void push_back(const T& value) { insert(end(), value); }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        const T value = T(std::forward<Args>(args)...);
        return *insert(end(), value);
    }

    void pop_back() noexcept { set_size(size() - 1); }

    void swap(prevector& other) noexcept
    {
        std::swap(m_union, other.m_union);
        std::swap(m_size, other.m_size);
    }

    /** Bytes held on the heap (0 while the elements are inline). */
    size_t allocated_memory() const noexcept
    {
        return is_direct() ? 0 : sizeof(T) * static_cast<size_t>(m_union.indirect.capacity);
    }

    friend bool operator==(const prevector& a, const prevector& b) noexcept
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    /** Shorter vectors order first; equal lengths compare element by element. */
    friend bool operator<(const prevector& a, const prevector& b) noexcept
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    union Storage {
        alignas(T) std::byte direct[sizeof(T) * N];
        struct {
            std::byte* heap;
            size_type capacity;
        } indirect;
    };

    Storage m_union{};
    size_type m_size{0};

    bool is_direct() const noexcept { return m_size <= N; }

    template <typename It>
    bool points_into_self(const It& it) const noexcept
    {
        if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, T>) {
            const T* const p = std::to_address(it);
            return !std::less<const T*>{}(p, data()) && std::less<const T*>{}(p, data() + capacity());
        } else {
            return false;
        }
    }

    T* item_ptr(size_type pos) noexcept
    {
        return reinterpret_cast<T*>(is_direct() ? m_union.direct : m_union.indirect.heap) + pos;
    }
    const T* item_ptr(size_type pos) const noexcept
    {
        return reinterpret_cast<const T*>(is_direct() ? m_union.direct : m_union.indirect.heap) + pos;
    }

    /**
     * The elements' storage once the capacity holds n elements. Beyond N that is
     * the heap block; naming it directly keeps the inline buffer out of the
     * compiler's bounds reasoning for large n.
     */
    T* storage_for(size_type n) noexcept
    {
        return n > N ? reinterpret_cast<T*>(m_union.indirect.heap) : item_ptr(0);
    }

    void set_size(size_type n) noexcept { m_size = is_direct() ? n : n + N + 1; }

    void grow_for_append(size_type new_size)
    {
        if (new_size > capacity()) change_capacity(new_size + new_size / 2);
    }

    /** Moves the elements into storage of the given capacity (inline when it fits). */
    void change_capacity(size_type new_capacity)
    {
        const size_type n = size();
        if (new_capacity <= N) {
            if (is_direct()) return;
            std::byte* const heap = m_union.indirect.heap;
            std::memcpy(m_union.direct, heap, n * sizeof(T));
            std::free(heap);
            m_size = n;
            return;
        }
        const size_t bytes = sizeof(T) * static_cast<size_t>(new_capacity);
        if (is_direct()) {
            auto* const new_indirect = static_cast<std::byte*>(std::malloc(bytes));
            if (new_indirect == nullptr) ReportAssertionFailure(__FILE__, __LINE__, __func__, "new_indirect");
            std::memcpy(new_indirect, m_union.direct, n * sizeof(T));
            m_union.indirect.heap = new_indirect;
            m_union.indirect.capacity = new_capacity;
            m_size = n + N + 1;
        } else {
            auto* const grown = static_cast<std::byte*>(std::realloc(m_union.indirect.heap, bytes));
            if (grown == nullptr) ReportAssertionFailure(__FILE__, __LINE__, __func__, "_union.indirect_contents.indirect");
            m_union.indirect.heap = grown;
            m_union.indirect.capacity = new_capacity;
        }
    }

    void release() noexcept
    {
        if (!is_direct()) std::free(m_union.indirect.heap);
        m_union = Storage{};
        m_size = 0;
    }
};

#endif // QUENTA_PREVECTOR_H
