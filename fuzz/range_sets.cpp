// Byte-range sets against a model of ordered intervals (std::map): adds,
// removals, lookups, the list order, the pair buffer and GetMissL, over
// three sets. A first byte chooses the mode: positive lengths with removals,
// or adds that may have length 0 (a range covering no byte, which still
// bounds the stretches added across it), checked exactly; or any lengths,
// checked only for the sets' own consistency.
#include "FuzzSupport.h"
#include "Ranges.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace {

// A range that Remove takes away whole keeps its place in the list, with its old start and length
// 0. The flag tells it from a range added with length 0, which is still live and counted.
struct Entry {
    int64_t start;
    int64_t length;
    bool removed;
};

// One set as the list of its ranges in the order they were made, and the
// live ones by start (ranges of length 0 included: they cover nothing).
class Model {
public:
    // Works out the uncovered parts first and then appends them, so one add can make several list
    // entries or none. A negative length puts last before start and adds nothing.
    void Add(int64_t start, int64_t length)
    {
        // The sum is made in 64 bits and cut at INT32_MAX: start 2147483640 with length 100 ends
        // at 2147483647.
        const int64_t last = std::min<int64_t>(start + length - 1, INT32_MAX);
        if (length == 0) {
            if (!Holds(start))
                Append(start, 0);
            return;
        }
        // Uncovered stretches of start..last, cut also where a range of
        // length 0 starts inside them, in ascending order.
        int64_t from = start;
        // First live range that starts at or after start. One of length 0 at start itself is
        // included, as its key sorts first. Only the range before it can reach over start: with
        // (0, 10) live, adding (4, 10) moves from to 10 and leaves the stretch 10..13.
        auto it = live_.lower_bound({start, 0});
        if (it != live_.begin()) {
            const Entry& e = entries_[std::prev(it)->second];
            if (e.length > 0 && e.start + e.length - 1 >= from)
                from = e.start + e.length;
        }
        // Collected before appending, because Append can reallocate entries_ and would leave the
        // reference e in the walk dangling.
        std::vector<std::pair<int64_t, int64_t>> stretches;
        for (; it != live_.end() && it->first.first <= last; ++it) {
            const Entry& e = entries_[it->second];
            if (e.start > from)
                stretches.push_back({from, e.start - 1});
            // A range of length 0 cuts here without covering anything. With (8, 0) live, adding
            // (4, 8) gives 4..7, then from is 8 and the rest becomes 8..11: two entries, not one.
            from = std::max(from, e.start + e.length);
        }
        if (from <= last)
            stretches.push_back({from, last});
        for (const auto& s : stretches)
            Append(s.first, s.second - s.first + 1);
    }

    // Shortens, splits or retires the ranges that meet start..hi. A range that is only shortened
    // keeps its index and so its place in the list, even when its start changes.
    void Remove(int64_t start, int64_t length)
    {
        if (length <= 0)
            return;
        const int64_t lo = start;
        const int64_t hi = std::min<int64_t>(start + length - 1, INT32_MAX);
        // The indexes are gathered first, since the changes below erase and insert keys in the map
        // this loop walks.
        std::vector<size_t> hit;
        for (const auto& [key, index] : live_) {
            const Entry& e = entries_[index];
            if (key.first <= hi && key.first + e.length - 1 >= lo)
                hit.push_back(index);
        }
        for (size_t index : hit) {
            Entry& e = entries_[index];
            const int64_t s = e.start;
            const int64_t end = s + e.length - 1;
            // Covered whole: removing (5, 20) from (10, 10). The entry leaves live_ but stays in
            // order_, so GetNth is still expected to report it, with length 0.
            if (lo <= s && hi >= end) {
                live_.erase({s, 1});
                e.removed = true;
                e.length = 0;
            } else if (lo <= s) {
                // The front goes: removing (5, 10) from (10, 10) leaves (15, 5). The start is part
                // of the key, so the old key is erased and the same index is filed under the new
                // one.
                live_.erase({s, 1});
                e.start = hi + 1;
                e.length = end - hi;
                live_[{e.start, 1}] = index;
            } else if (hi >= end) {
                // The tail goes: removing (15, 10) from (10, 10) leaves (10, 5). The start and the
                // key stay.
                e.length = lo - s;
            } else {
                // The middle goes: removing (13, 3) from (10, 10) leaves (10, 3) and a new entry
                // (16, 4). The length must be set before InsertAfter, whose push_back can
                // invalidate e.
                e.length = lo - s;
                InsertAfter(index, hi + 1, end - hi);
            }
        }
    }

    // Whether a range holds the offset or ends right before it, or a range
    // of length 0 starts there: a range of length 0 added there adds nothing.
    bool Holds(int64_t offset) const
    {
        // The second value 1 makes this step past both keys possible at offset, so the entry
        // before it is the last that starts at or before offset. For (10, 5) the answer is true up
        // to 15 and false at 16.
        auto it = live_.upper_bound({offset, 1});
        if (it == live_.begin())
            return false;
        const Entry& e = entries_[std::prev(it)->second];
        return e.length == 0 ? e.start == offset : offset <= e.start + e.length;
    }

    const Entry* Find(int64_t offset) const
    {
        // Live ranges do not overlap, so the last one starting at or before offset is the only
        // candidate. The end is exclusive here, unlike in Holds: (10, 5) is found at 14 and not at
        // 15. A range of length 0 is not returned.
        auto it = live_.upper_bound({offset, 1});
        if (it == live_.begin())
            return nullptr;
        const Entry& e = entries_[std::prev(it)->second];
        return offset < e.start + e.length ? &e : nullptr;
    }

    // Parts of the range that no range of this set covers, ascending.
    std::vector<std::pair<int64_t, int64_t>> Missing(int64_t start, int64_t length) const
    {
        // Adds to a copy and reads back what was appended, so the cutting rules of Add hold here
        // too. With (10, 5) live, asking for (8, 10) gives (8, 2) and (15, 3).
        Model probe = *this;
        const size_t before = probe.order_.size();
        probe.Add(start, length);
        std::vector<std::pair<int64_t, int64_t>> parts;
        for (size_t i = before; i < probe.order_.size(); ++i) {
            const Entry& e = probe.entries_[probe.order_[i]];
            parts.push_back({e.start, e.length});
        }
        return parts;
    }

    // Drops removed entries from the list as well. pairsCapacity is left as it is, so the next
    // check still expects zeros over the whole earlier pair buffer.
    void Clear()
    {
        entries_.clear();
        order_.clear();
        live_.clear();
    }

    // Counts ranges of length 0 but not removed ones; GetSize must give the same.
    size_t LiveCount() const { return live_.size(); }
    // Entries in list order.
    std::vector<Entry> List() const
    {
        std::vector<Entry> list;
        for (size_t index : order_)
            list.push_back(entries_[index]);
        return list;
    }

    // Number of pairs the set's buffer is expected to have room for, 0 until the first check.
    // CheckAgainstModel keeps it up to date.
    int64_t pairsCapacity = 0;

private:
    // Entries are not moved or erased until Clear, so an index into entries_ stays good in order_
    // and live_.
    void Append(int64_t start, int64_t length)
    {
        entries_.push_back({start, length, false});
        order_.push_back(entries_.size() - 1);
        live_[{start, length > 0 ? 1 : 0}] = entries_.size() - 1;
    }

    // The new entry goes to the end of entries_, but its index goes right behind the split one in
    // order_, where the list must show the second half.
    void InsertAfter(size_t after, int64_t start, int64_t length)
    {
        entries_.push_back({start, length, false});
        for (size_t i = 0; i < order_.size(); ++i) {
            if (order_[i] == after) {
                order_.insert(order_.begin() + long(i) + 1, entries_.size() - 1);
                break;
            }
        }
        live_[{start, 1}] = entries_.size() - 1;
    }

    std::vector<Entry> entries_;
    std::vector<size_t> order_;
    // By start; a range of length 0 (second 0) before one that starts there.
    std::map<std::pair<int64_t, int>, size_t> live_;
};

std::string Describe(long start, long length)
{
    return "(" + std::to_string(start) + ", " + std::to_string(length) + ")";
}

// Compares what the set's read calls give with the model and stops at the first difference.
// Removed entries take part in the list but not in the count or the pairs.
void CheckAgainstModel(RCPtr<CRangeTree>& set, Model& model, FuzzInput& in)
{
    FUZZ_CHECK(set->GetSize() == int32_t(model.LiveCount()),
               "GetSize " + std::to_string(set->GetSize()) + ", model " + std::to_string(model.LiveCount()));
    const std::vector<Entry> list = model.List();
    for (size_t i = 0; i <= list.size(); ++i) {
        // The value -7 shows whether the call wrote its results: past the end both must become 0,
        // while a failed MapOffsetToRange below must leave both at -7.
        long start = -7, length = -7;
        const int16_t found = set->GetNth(long(i), &start, &length);
        if (i == list.size()) {
            FUZZ_CHECK(found == 0 && start == 0 && length == 0, "GetNth past the end");
        } else {
            FUZZ_CHECK(found == 1 && start == list[i].start && length == list[i].length,
                       "GetNth(" + std::to_string(i) + ") gave " + Describe(start, length) + ", model " +
                           Describe(long(list[i].start), long(list[i].length)));
        }
    }
    // Offsets at and around every range, and some from the input.
    std::vector<int64_t> probes;
    // For (10, 5) these are 9, 10, 11 and 14, 15, 16, so both ends are tried from inside and
    // outside.
    for (const Entry& e : list) {
        for (int64_t d : {-1, 0, 1})
            probes.push_back(e.start + d), probes.push_back(e.start + e.length + d);
    }
    for (int i = 0; i < 4; ++i)
        probes.push_back(int32_t(in.U32()));
    for (int64_t offset : probes) {
        long start = -7, length = -7;
        const int16_t found = set->MapOffsetToRange(long(offset), &start, &length);
        const Entry* want = model.Find(offset);
        if (!want || want->length == 0) {
            FUZZ_CHECK(found == 0 && start == -7 && length == -7,
                       "MapOffsetToRange(" + std::to_string(offset) + ") found " + Describe(start, length));
        } else {
            FUZZ_CHECK(found == 1 && start == want->start && length == want->length,
                       "MapOffsetToRange(" + std::to_string(offset) + ") gave " + Describe(start, length) +
                           ", model " + Describe(long(want->start), long(want->length)));
        }
    }
    // The pair buffer: the live ranges in list order, then zeros to its end.
    const int64_t count = int64_t(model.LiveCount());
    // Must follow the buffer's growth before the pairs are read. A first check with 3 ranges sets
    // 1003, which stays until there are 1004 ranges and then becomes 2004.
    if (model.pairsCapacity == 0 || count > model.pairsCapacity)
        model.pairsCapacity = count + 1000;
    const int32_t* pairs = set->GetBlockPairs();
    size_t k = 0;
    for (const Entry& e : list) {
        if (e.removed)
            continue;
        FUZZ_CHECK(pairs[2 * k] == e.start && pairs[2 * k + 1] == e.length,
                   "pair " + std::to_string(k) + " is " + Describe(pairs[2 * k], pairs[2 * k + 1]));
        ++k;
    }
    for (int64_t i = count; i < model.pairsCapacity; ++i)
        FUZZ_CHECK(pairs[2 * i] == 0 && pairs[2 * i + 1] == 0, "pair buffer not cleared behind the ranges");
}

// Without a model (any lengths): the list, the count, the pairs and the
// lookups agree with one another.
void CheckConsistent(RCPtr<CRangeTree>& set)
{
    std::vector<std::pair<long, long>> entries;
    for (long i = 0;; ++i) {
        long start, length;
        if (!set->GetNth(i, &start, &length))
            break;
        entries.push_back({start, length});
    }
    const int32_t count = set->GetSize();
    // Removed ranges stay in the list without being counted, so the list may be longer but not
    // shorter.
    FUZZ_CHECK(count >= 0 && size_t(count) <= entries.size(), "GetSize beyond the list");
    const int32_t* pairs = set->GetBlockPairs();
    for (int32_t i = 0; i < count; ++i) {
        const long start = pairs[2 * i];
        const long length = pairs[2 * i + 1];
        if (length <= 0)
            continue;
        // First and last byte must lead back to this very range. Two live ranges sharing such a
        // byte would fail here, as a lookup gives one of them.
        for (long offset : {start, start + length - 1}) {
            long foundStart = 0, foundLength = 0;
            FUZZ_CHECK(set->MapOffsetToRange(offset, &foundStart, &foundLength) == 1 && foundStart == start &&
                           foundLength == length,
                       "a live range " + Describe(start, length) + " is not found at " + std::to_string(offset));
        }
    }
}

// Narrow starts are multiples of 4 from -64 to 956, close enough for ranges to meet, touch and
// overlap often. Wide ones are any signed 32-bit value.
int64_t Start(FuzzInput& in, bool wide)
{
    if (wide)
        return int32_t(in.U32());
    return int64_t(in.U8()) * 4 - 64;
}

// Narrow lengths run to 79, wide ones to INT32_MAX. Where 0 is not allowed it becomes 1.
int64_t Length(FuzzInput& in, bool wide, bool zeroAllowed)
{
    if (wide) {
        const int64_t length = in.U32() & 0x7FFFFFFF;
        return zeroAllowed || length > 0 ? length : 1;
    }
    const int64_t length = in.U8() % 80;
    return zeroAllowed || length > 0 ? length : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // Mode 0 has positive lengths and removals, mode 1 has adds of length 0 and no removals, mode
    // 2 has any lengths and no comparison with the model.
    const uint8_t mode = in.U8() % 3;
    const bool exact = mode != 2;
    const bool removals = mode != 1;
    const bool zeroAdds = mode == 1;

    RCPtr<CRangeTree> sets[3] = {new CRangeTree(), new CRangeTree(), new CRangeTree()};
    Model models[3];
    for (int step = 0; step < 200 && !in.empty(); ++step) {
        // One byte gives the set, the operation and the number width, from overlapping bits. 0x80
        // is 128: set 2, wide numbers, and 32 % 6 = 2, a removal.
        const uint8_t op = in.U8();
        const int which = op % 3;
        const bool wide = (op & 0x80) != 0;
        RCPtr<CRangeTree>& set = sets[which];
        Model& model = models[which];
        switch ((op >> 2) % 6) {
        case 0:
        case 1: {
            int64_t start = Start(in, wide);
            int64_t length = exact ? Length(in, wide, zeroAdds) : int32_t(in.U32());
            // The model is not told the third argument, so the ranges must come out the same with
            // or without it.
            if ((op >> 5) & 1)
                set->AddRangeNoOverlap(long(start), long(length), long(int32_t(in.U32())));
            else
                set->AddRangeNoOverlap(long(start), long(length));
            model.Add(start, length);
            break;
        }
        case 2: {
            if (!removals)
                break;
            int64_t start = Start(in, wide);
            int64_t length = exact ? Length(in, wide, false) : int32_t(in.U32());
            set->RemovePartialRange(long(start), long(length));
            model.Remove(start, length);
            break;
        }
        case 3: {
            set->EmptyAll();
            model.Clear();
            break;
        }
        case 4: {
            const int from = in.Choose(3);
            const int into = in.Choose(3);
            FUZZ_CHECK(set->GetMissL(sets[from], sets[into]) == 1, "GetMissL failed");
            if (exact) {
                // Gathered in full before anything is added, because into may be the same set as
                // which or from, and an early add would change what later lookups miss. With (0,
                // 10) in from and (4, 2) in this set, into gets (0, 4) and (6, 4).
                std::vector<std::pair<int64_t, int64_t>> misses;
                for (const Entry& e : models[from].List()) {
                    if (e.removed)
                        continue;
                    for (const auto& part : model.Missing(e.start, e.length))
                        misses.push_back(part);
                }
                for (const auto& part : misses)
                    models[into].Add(part.first, part.second);
            }
            break;
        }
        default:
            if (exact)
                CheckAgainstModel(set, model, in);
            else
                CheckConsistent(set);
            break;
        }
    }
    // Catches differences made after the last check the input asked for.
    for (int i = 0; i < 3; ++i) {
        if (exact)
            CheckAgainstModel(sets[i], models[i], in);
        else
            CheckConsistent(sets[i]);
    }
    return 0;
}
