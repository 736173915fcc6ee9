// Runs a fuzz harness over each file of its seed corpus and of its
// regression folder, one test per file. A harness ends the process on a
// failed check, which fails that file's test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// Turns the files under FUZZ_CORPUS_DIR and FUZZ_REGRESSION_DIR into InputFile records, which
// gtest uses as parameters of the Replay suite. Inputs() reads the folders at program start, so a
// new file becomes a test without a change here. Each test reads its file whole and hands the
// bytes to the linked harness in a single call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct InputFile {
    std::string folder;  // "corpus" or "regression"
    std::string path;
    std::string name;
};

void PrintTo(const InputFile& file, std::ostream* out)
{
    *out << file.path;
}

void AddFolder(const std::string& folder, const std::string& dir, std::vector<InputFile>& files)
{
    // A folder that cannot be opened adds no tests.
    DIR* handle = opendir(dir.c_str());
    if (!handle)
        return;
    std::vector<InputFile> found;
    while (dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        // Skips "." and ".." along with hidden files.
        if (name.empty() || name[0] == '.')
            continue;
        found.push_back({folder, dir + "/" + name, name});
    }
    closedir(handle);
    // readdir promises no order, so sorting keeps the test order the same between runs.
    std::sort(found.begin(), found.end(),
              [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
    files.insert(files.end(), found.begin(), found.end());
}

std::vector<InputFile> Inputs()
{
    std::vector<InputFile> files;
    AddFolder("corpus", FUZZ_CORPUS_DIR, files);
    AddFolder("regression", FUZZ_REGRESSION_DIR, files);
    return files;
}

std::string TestName(const ::testing::TestParamInfo<InputFile>& info)
{
    // The folder prefix keeps equal file names apart, and gtest wants only letters, digits and
    // underscores: "a-1.pdf" in the corpus becomes "corpus_a_1_pdf". Names within a folder must
    // stay distinct after this.
    std::string name = info.param.folder + "_" + info.param.name;
    for (char& c : name) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

class Replay : public ::testing::TestWithParam<InputFile> {};

TEST_P(Replay, RunsWithoutFault)
{
    std::ifstream in(GetParam().path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << GetParam().path;
    // The extra parentheses stop this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(FUZZ_HARNESS, Replay, ::testing::ValuesIn(Inputs()), TestName);

}  // namespace
