/*
 * Turns a C-style plural expression into a small tree and evaluates it for a number. The parser
 * has one method for each precedence level, each calling the next tighter one, and appends nodes
 * to the rule's vector; operands are appended before their operator, so the root comes last.
 * Evaluation starts at that root and follows the operand indices recursively. For "n%10==1" the
 * nodes are n (0), 10 (1), mod (2), 1 (3) and eq (4), and the root is 4.
 */
#include "i18n/plural_rule.hpp"

#include <cctype>

namespace wrenlet::i18n {

// Recursive descent over the expression, lowest precedence first.
class RuleParser {
  public:
    RuleParser(std::string_view text, PluralRule& rule) : text_(text), rule_(rule) {}

    Result<int> whole() {
        auto node = ternary();
        if (!node) return node;
        skip();
        // The grammar stops at the first thing it cannot continue with, so leftovers have to be
        // refused here: "n 1" would otherwise pass as plain "n".
        if (pos_ != text_.size()) return fail("unexpected text in the plural rule");
        return node;
    }

  private:
    using Op = PluralRule::Node::Op;

    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Skips blanks even when the token does not match, which is harmless because blanks carry no
    // meaning between tokens. On a mismatch pos_ otherwise stays put, so callers can try one token
    // after another.
    bool take(std::string_view token) {
        skip();
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    // Returns the new node's index. Indices, unlike pointers, stay valid when the vector grows and
    // when the rule is copied or moved.
    int add(Op op, int a = -1, int b = -1, int c = -1, unsigned long value = 0) {
        rule_.nodes_.push_back({op, value, a, b, c});
        return static_cast<int>(rule_.nodes_.size()) - 1;
    }
    // Parses a run of operators of equal precedence. Each match makes the tree so far the left
    // operand of the new node, so "n-2-1" groups as (n-2)-1. After a match the search starts again
    // from the first operator, and the run ends when none fits.
    Result<int> binary(Result<int> (RuleParser::*next)(), std::initializer_list<std::pair<std::string_view, Op>> ops) {
        auto left = (this->*next)();
        if (!left) return left;
        for (;;) {
            bool matched = false;
            // Longer tokens come first in `ops`: "<=" is tried before "<".
            for (const auto& [token, op] : ops) {
                if (take(token)) {
                    auto right = (this->*next)();
                    if (!right) return right;
                    left = add(op, *left, *right);
                    matched = true;
                    break;
                }
            }
            if (!matched) return left;
        }
    }
    // Both branches parse as full ternaries, so chains group to the right: "n==1 ? 0 : n==2 ? 1 :
    // 2" puts the second choice in the first one's else branch.
    Result<int> ternary() {
        auto condition = logical_or();
        if (!condition) return condition;
        if (!take("?")) return condition;
        auto yes = ternary();
        if (!yes) return yes;
        if (!take(":")) return fail("a `?` without its `:` in the plural rule");
        auto no = ternary();
        if (!no) return no;
        return add(Op::choose, *condition, *yes, *no);
    }
    Result<int> logical_or() { return binary(&RuleParser::logical_and, {{"||", Op::lor}}); }
    Result<int> logical_and() { return binary(&RuleParser::equality, {{"&&", Op::land}}); }
    Result<int> equality() { return binary(&RuleParser::relation, {{"==", Op::eq}, {"!=", Op::ne}}); }
    Result<int> relation() {
        return binary(&RuleParser::sum, {{"<=", Op::le}, {">=", Op::ge}, {"<", Op::lt}, {">", Op::gt}});
    }
    Result<int> sum() { return binary(&RuleParser::product, {{"+", Op::add}, {"-", Op::sub}}); }
    Result<int> product() { return binary(&RuleParser::unary, {{"*", Op::mul}, {"/", Op::div}, {"%", Op::mod}}); }
    Result<int> unary() {
        skip();
        // A "!" directly before "=" is not taken as negation. The operand is another unary, so
        // "!n==1" means (!n)==1, as in C.
        if (pos_ < text_.size() && text_[pos_] == '!' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '=')) {
            ++pos_;
            auto operand = unary();
            if (!operand) return operand;
            return add(Op::negate, *operand);
        }
        return primary();
    }
    Result<int> primary() {
        if (take("(")) {
            auto inner = ternary();
            if (!inner) return inner;
            if (!take(")")) return fail("a `(` without its `)` in the plural rule");
            return inner;
        }
        // Takes just the one letter; in "nx" the "x" is left over and whole() refuses it.
        if (take("n")) return add(Op::n);
        skip();
        unsigned long value = 0;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            value = value * 10 + static_cast<unsigned long>(text_[pos_] - '0');
            ++pos_;
        }
        // No digit here means that no operand was found, which is also how an empty expression
        // fails.
        if (pos_ == start) return fail("the plural rule cannot be read");
        return add(Op::number, -1, -1, -1, value);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    PluralRule& rule_;
};

Result<PluralRule> PluralRule::parse(std::string_view expression) {
    PluralRule rule;
    RuleParser parser(expression, rule);
    auto root = parser.whole();
    if (!root) return fail(root.error());
    // Set only after a complete parse; until then root_ is -1, which form() answers with 0.
    rule.root_ = *root;
    return rule;
}

// The dereference relies on this literal being valid. The comparison itself is the form index: 0
// for n = 1, and 1 for any other n, including 0.
PluralRule PluralRule::english() { return *parse("n != 1"); }

unsigned long PluralRule::form(unsigned long n) const { return root_ < 0 ? 0 : eval(root_, n); }

// The operands are lambdas so that they are evaluated only when asked for: &&, || and ?: skip the
// side they do not need, as in C. Arithmetic is unsigned, so a subtraction below zero wraps to a
// large value. With "n%10==1 ? 0 : n%10>=2 ? 1 : 2" and n = 22, the remainder 2 fails the first
// test and passes the second, giving 1.
unsigned long PluralRule::eval(int index, unsigned long n) const {
    const Node& node = nodes_[static_cast<std::size_t>(index)];
    const auto a = [&] { return eval(node.a, n); };
    const auto b = [&] { return eval(node.b, n); };
    switch (node.op) {
        case Node::Op::number: return node.value;
        case Node::Op::n: return n;
        case Node::Op::negate: return !a();
        case Node::Op::add: return a() + b();
        case Node::Op::sub: return a() - b();
        case Node::Op::mul: return a() * b();
        case Node::Op::div: {
            // The divisor comes first because dividing by zero is undefined in C++; a zero divisor
            // gives 0 instead.
            const unsigned long d = b();
            return d == 0 ? 0 : a() / d;
        }
        case Node::Op::mod: {
            const unsigned long d = b();
            return d == 0 ? 0 : a() % d;
        }
        case Node::Op::lt: return a() < b();
        case Node::Op::gt: return a() > b();
        case Node::Op::le: return a() <= b();
        case Node::Op::ge: return a() >= b();
        case Node::Op::eq: return a() == b();
        case Node::Op::ne: return a() != b();
        case Node::Op::land: return a() && b();
        case Node::Op::lor: return a() || b();
        case Node::Op::choose: return a() ? b() : eval(node.c, n);
    }
    return 0;
}

}  // namespace wrenlet::i18n
