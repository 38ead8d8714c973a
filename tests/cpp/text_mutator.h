// A deterministic mutator of text files: the same seed gives the same mutants
// on every platform (the engine's raw outputs only). Each mutant is a seed
// file changed by one to four edits of the kinds that break text readers:
// bit flips, byte inserts and deletes, copied ranges, splices of two seed
// files at line starts, number tokens replaced by extreme values, line
// deletes and copies, CRLF endings, NUL bytes, truncation.
#pragma once

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tav_test {

// The quoted words of a libFuzzer dictionary file (escapes \\, \" and \xNN).
inline std::vector<std::string> read_fuzz_dictionary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the dictionary " + path);
    std::vector<std::string> words;
    std::string line;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad \\x escape in a dictionary");
    };
    while (std::getline(in, line)) {
        const std::size_t open = line.find('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos) continue;
        const std::size_t close = line.rfind('"');
        std::string word;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] != '\\') {
                word += line[i];
            } else if (i + 1 < close && line[i + 1] == 'x' && i + 3 < close) {
                word += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
                i += 3;
            } else if (i + 1 < close) {
                word += line[++i];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

class TextMutator {
public:
    TextMutator(std::uint64_t seed, std::vector<std::string> seeds, std::vector<std::string> words)
        : engine_(seed), seeds_(std::move(seeds)), words_(std::move(words)) {
        if (seeds_.empty()) throw std::invalid_argument("a mutator needs at least one seed file");
        if (words_.empty()) words_.push_back("0");
    }

    // The next mutant; the seed files are taken in turn.
    std::string next() {
        std::string text = seeds_[next_seed_];
        next_seed_ = (next_seed_ + 1) % seeds_.size();
        const std::size_t edits = 1 + draw(4);
        for (std::size_t e = 0; e < edits; ++e) edit(text);
        return text;
    }

private:
    // Bytes with a meaning to some reader, or to none.
    static constexpr char kSpecialBytes[] = {'\0', '\r', '\n', ' ', '\t', '\v',   '\f',   '(',
                                             ')',  '-',  '>',  '=', '#',  '.',    'e',    '+',
                                             '0',  '9',  's',  'D', 'C',  '\x7f', '\x80', '\xff'};

    std::size_t draw(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }

    char special_byte() { return kSpecialBytes[draw(sizeof kSpecialBytes)]; }

    // Offsets of the line starts of `text` (0 first).
    static std::vector<std::size_t> line_starts(const std::string& text) {
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
        }
        return starts;
    }

    // [begin, end) of a random line, its line feed included.
    std::pair<std::size_t, std::size_t> random_line(const std::string& text) {
        const std::vector<std::size_t> starts = line_starts(text);
        const std::size_t k = draw(starts.size());
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        return {starts[k], end};
    }

    void replace_number_token(std::string& text) {
        std::vector<std::pair<std::size_t, std::size_t>> numbers;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
            const std::size_t begin = i;
            bool digit = false;
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
                digit = digit || (text[i] >= '0' && text[i] <= '9');
                ++i;
            }
            if (digit) numbers.emplace_back(begin, i - begin);
        }
        if (numbers.empty()) return;
        const auto [at, length] = numbers[draw(numbers.size())];
        text.replace(at, length, words_[draw(words_.size())]);
    }

    void edit(std::string& text) {
        const std::size_t n = text.size();
        switch (draw(12)) {
            case 0:  // flip one bit
                if (n > 0) text[draw(n)] ^= static_cast<char>(1u << draw(8));
                break;
            case 1:  // overwrite a byte
                if (n > 0) text[draw(n)] = special_byte();
                break;
            case 2:  // insert a byte, any value
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(draw(n + 1)),
                            draw(2) == 0 ? special_byte() : static_cast<char>(draw(256)));
                break;
            case 3:  // delete a short range
                if (n > 0) {
                    const std::size_t at = draw(n);
                    text.erase(at, 1 + draw(8));
                }
                break;
            case 4:  // copy a range elsewhere
                if (n > 0) {
                    const std::size_t at = draw(n);
                    const std::string piece = text.substr(at, 1 + draw(64));
                    text.insert(draw(text.size() + 1), piece);
                }
                break;
            case 5: {  // the head of this file and the tail of another, cut at line starts
                const std::string& other = seeds_[draw(seeds_.size())];
                const std::vector<std::size_t> heads = line_starts(text);
                const std::vector<std::size_t> tails = line_starts(other);
                text = text.substr(0, heads[draw(heads.size())]) + other.substr(tails[draw(tails.size())]);
                break;
            }
            case 6:  // a number token becomes an extreme value or a dictionary word
                replace_number_token(text);
                break;
            case 7:  // a dictionary word inserted, often at a line start
                if (draw(2) == 0) {
                    const std::vector<std::size_t> starts = line_starts(text);
                    text.insert(starts[draw(starts.size())], words_[draw(words_.size())] + " ");
                } else {
                    text.insert(draw(n + 1), words_[draw(words_.size())]);
                }
                break;
            case 8: {  // delete, copy or empty a line
                const auto [begin, end] = random_line(text);
                const std::string line = text.substr(begin, end - begin);
                switch (draw(3)) {
                    case 0:
                        text.erase(begin, end - begin);
                        break;
                    case 1:
                        text.insert(begin, line);
                        break;
                    default:
                        text.insert(begin, "\n");
                        break;
                }
                break;
            }
            case 9: {  // CRLF line endings throughout
                std::string crlf;
                crlf.reserve(n + n / 8);
                for (char c : text) {
                    if (c == '\n') crlf += '\r';
                    crlf += c;
                }
                text = std::move(crlf);
                break;
            }
            case 10:  // cut the file short
                text.resize(draw(n + 1));
                break;
            default:  // a NUL byte
                text.insert(draw(n + 1), 1, '\0');
                break;
        }
    }

    std::mt19937_64 engine_;
    std::vector<std::string> seeds_;
    std::vector<std::string> words_;
    std::size_t next_seed_ = 0;
};

}  // namespace tav_test
