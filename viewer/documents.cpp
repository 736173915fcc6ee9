#include "documents.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>

// Faults in the pages of a stream's reserved room on a thread of its own,
// 2 MiB at a time from the front, while the loop copies bytes in behind: the
// faults of a large document cost the loop nothing. Faulting in a page that
// already holds bytes leaves them as they are. Stops and joins when dropped.
class Prefault {
public:
    Prefault(uint8_t* data, size_t size) : data_(data), thread_([this, size] { Run(size); }) {}
    ~Prefault()
    {
        stop_ = true;
        thread_.join();
    }
    const uint8_t* Data() const { return data_; }

private:
    void Run(size_t size)
    {
        constexpr size_t kStep = size_t(2) << 20;
        static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        uintptr_t at = (uintptr_t(data_) + page - 1) & ~(page - 1);
        const uintptr_t end = (uintptr_t(data_) + size) & ~(page - 1);
        while (!stop_ && at < end) {
            const uintptr_t next = std::min(end, at + kStep);
            if (madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0)
                return;  // not on this system: the pages fault in as bytes come
            at = next;
        }
    }

    uint8_t* data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint64_t Stream::Contiguous() const
{
    auto first = runs.find(0);
    return first == runs.end() ? 0 : first->second.size();
}

bool Stream::Complete() const
{
    if (length >= 0)
        return Contiguous() >= uint64_t(length);
    return closed && reason == 0 && Contiguous() == stored;
}

uint64_t Stream::Hash()
{
    auto front = runs.find(0);
    if (front != runs.end() && front->second.size() > hashed) {
        hash = Fnv1a64(front->second.data() + hashed, size_t(front->second.size() - hashed), hash);
        hashed = front->second.size();
    }
    return hash;
}

Stream& Documents::Open(int conn, uint32_t id)
{
    auto key = std::make_pair(conn, id);
    auto found = streams_.find(key);
    std::vector<uint32_t>& order = order_[conn];
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    order.push_back(id);
    if (found != streams_.end())
        return found->second;
    Stream& s = streams_[key];
    s.id = id;
    return s;
}

Stream* Documents::Find(int conn, uint32_t id)
{
    auto it = streams_.find(std::make_pair(conn, id));
    return it == streams_.end() ? nullptr : &it->second;
}

Stream* Documents::FindByOwner(int conn, const std::string& owner)
{
    auto order = order_.find(conn);
    if (order == order_.end())
        return nullptr;
    for (auto id = order->second.rbegin(); id != order->second.rend(); ++id) {
        Stream* s = Find(conn, *id);
        if (s && s->owner == owner)
            return s;
    }
    return nullptr;
}

bool Documents::Push(Stream& s, uint64_t offset, const uint8_t* data, size_t length, std::string& why)
{
    if (length == 0)
        return true;
    // Bounded before anything is copied: what is kept can only grow by `length`.
    if (s.stored + length > maxStream_ || allStored_ + length > maxAll_) {
        why = "memory-limit";
        return false;
    }
    uint64_t end = offset + length;
    // Bytes that change what was hashed: hashed again from the start.
    if (offset < s.hashed) {
        const Bytes& front = s.runs.at(0);
        if (std::memcmp(front.data() + offset, data, size_t(std::min(end, s.hashed) - offset)) != 0) {
            s.hash = kFnvOffsetBasis;
            s.hashed = 0;
        }
    }
    // The runs that overlap or touch [offset, end) become one.
    auto first = s.runs.upper_bound(offset);
    if (first != s.runs.begin()) {
        auto before = std::prev(first);
        if (before->first + before->second.size() >= offset)
            first = before;
    }
    auto last = first;
    uint64_t start = offset, stop = end;
    while (last != s.runs.end() && last->first <= end) {
        start = std::min(start, last->first);
        stop = std::max(stop, last->first + last->second.size());
        ++last;
    }
    uint64_t replaced = 0;
    for (auto it = first; it != last; ++it)
        replaced += it->second.size();
    // A run that starts the merged one is extended in place, so appending to
    // the end of a document copies only the new bytes.
    bool extend = first != last && first->first == start;
    Bytes merged = extend ? std::move(first->second) : Bytes();
    // Before the room moves (reserved anew below, or outgrown): it is not
    // faulted in after it is freed.
    auto leaveRoom = [&] {
        if (s.prefault && s.prefault->Data() == merged.data())
            s.prefault.reset();
    };
    if (start == 0 && s.length > 0 && merged.capacity() < uint64_t(s.length)) {
        leaveRoom();
        try {
            merged.reserve(size_t(std::min<uint64_t>(uint64_t(s.length), maxStream_)));
        } catch (const std::bad_alloc&) {
            // An announced length is no promise: the run grows as bytes come.
        }
    }
    constexpr size_t kPrefaultFrom = size_t(4) << 20;  // smaller rooms fault in as bytes come
    if (start == 0 && s.length > 0 && merged.capacity() >= uint64_t(s.length) && merged.capacity() >= kPrefaultFrom &&
        (!s.prefault || s.prefault->Data() != merged.data())) {
        s.prefault.reset();
        s.prefault = std::make_shared<Prefault>(merged.data(), merged.capacity());
    }
    if (stop - start > merged.capacity())
        leaveRoom();
    auto others = extend ? std::next(first) : first;  // runs copied into the merged one
    bool appended = merged.size() == offset - start;
    if (appended)
        merged.insert(merged.end(), data, data + length);
    merged.resize(stop - start);
    for (auto it = others; it != last; ++it)
        std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
    if (!appended || others != last)
        std::memcpy(merged.data() + (offset - start), data, length);
    s.runs.erase(first, last);
    s.runs[start] = std::move(merged);
    s.stored = s.stored - replaced + (stop - start);
    allStored_ = allStored_ - replaced + (stop - start);
    TellWaiters(s, offset, end);
    return true;
}

void Documents::TellWaiters(Stream& s, uint64_t start, uint64_t end)
{
    for (auto it = s.awaited.begin(); it != s.awaited.end();) {
        std::shared_ptr<Awaited> waiter = it->lock();
        if (waiter)
            waiter->Arrived(start, end);
        it = waiter ? std::next(it) : s.awaited.erase(it);
    }
}

void Awaited::Arrived(uint64_t start, uint64_t end)
{
    std::vector<std::pair<uint64_t, uint64_t>> left;
    for (auto [from, to] : missing) {
        if (from < start)
            left.emplace_back(from, std::min(to, start));
        if (to > end)
            left.emplace_back(std::max(from, end), to);
    }
    missing = std::move(left);
}

size_t Documents::AddFile(int conn, FileRecord file)
{
    std::vector<FileRecord>& files = files_[conn];
    files.push_back(std::move(file));
    return files.size();
}

const FileRecord* Documents::File(int conn, size_t index) const
{
    auto it = files_.find(conn);
    if (it == files_.end() || index == 0 || index > it->second.size())
        return nullptr;
    return &it->second[index - 1];
}

uint64_t Fnv1a64(const uint8_t* data, size_t length, uint64_t hash)
{
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Hex64(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)value);
    return text;
}
