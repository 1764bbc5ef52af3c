// Amounts as decimal coin texts.
// Thread-safety: pure functions.
#ifndef QUENTA_UTIL_MONEYSTR_H
#define QUENTA_UTIL_MONEYSTR_H

#include <consensus/amount.h>

#include <optional>
#include <string>
#include <string_view>

/**
 * The amount in coins: "-" for a negative amount, whole coins, ".", and the
 * eight decimals with trailing zeros removed while at least two remain
 * ("0.00", "0.10", "1.00", "0.00000001"). Every CAmount, INT64_MIN included.
 */
std::string FormatAmountText(CAmount amount);

/**
 * A coin text as an amount: surrounding blanks are ignored; the rest is at
 * most 10 digits, optionally "." and at most 8 digits (either side may be
 * empty). No sign, no inner blanks, no NUL byte, and at most MAX_MONEY.
 */
std::optional<CAmount> ParseAmountText(std::string_view text);

#endif // QUENTA_UTIL_MONEYSTR_H
