#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace wrenlet::i18n {

// A catalog's rule for choosing a plural form, as its header writes it in C
// ("n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2"): read
// once, then evaluated for any n. The operators of gettext's rules: ?:, ||, &&, == != < > <= >=,
// + - * / %, unary !, parentheses, n and decimal numbers.
class PluralRule {
  public:
    static Result<PluralRule> parse(std::string_view expression);
    // English's rule: one form for 1, the other for everything else.
    static PluralRule english();

    unsigned long form(unsigned long n) const;

  private:
    struct Node {
        enum class Op { number, n, negate, add, sub, mul, div, mod, lt, gt, le, ge, eq, ne, land, lor, choose };
        Op op = Op::number;
        unsigned long value = 0;
        int a = -1, b = -1, c = -1;  // operands, by index
    };
    unsigned long eval(int node, unsigned long n) const;

    std::vector<Node> nodes_;
    int root_ = -1;

    friend class RuleParser;
};

}  // namespace wrenlet::i18n
