"""A second, deliberately plain implementation of the planner in Python.

It exists to pin the C++ planner bit for bit: both use IEEE doubles with the
same operations in the same order, so the paths and the number of validity
calls must agree exactly. Run it to print the expected values that
planner_test.cpp embeds (as hexadecimal floats).
"""

import math

MASK = (1 << 64) - 1


class Rng:
    def __init__(self, seed):
        self.s = seed & MASK

    def u(self):
        s = self.s
        s ^= s >> 12
        s ^= (s << 25) & MASK
        s ^= s >> 27
        self.s = s
        out = (s * 0x2545F4914F6CDD1D) & MASK
        return (out >> 11) * (2.0 ** -53)


def dist(a, b):
    total = 0.0
    for x, y in zip(a, b):
        d = y - x
        total += d * d
    return math.sqrt(total)


def edge_valid(a, b, valid, res):
    n = math.ceil(dist(a, b) / res)
    if n < 2:
        return True
    for i in range(1, n):
        f = i / n
        if not valid([x + f * (y - x) for x, y in zip(a, b)]):
            return False
    return True


def extend(tree, x, valid, step, res):
    best, best_d = 0, dist(tree[0][0], x)
    for i in range(1, len(tree)):
        d = dist(tree[i][0], x)
        if d < best_d:
            best, best_d = i, d
    if best_d < 1e-12:
        return "Reached", best
    near = tree[best][0]
    if best_d <= step:
        q = list(x)
    else:
        f = step / best_d
        q = [n + f * (t - n) for n, t in zip(near, x)]
    if valid(q) and edge_valid(near, q, valid, res):
        tree.append((q, best))
        return ("Reached" if best_d <= step else "Advanced"), len(tree) - 1
    return "Trapped", best


def to_root(tree, i):
    out = []
    while i is not None:
        out.append(tree[i][0])
        i = tree[i][1]
    return out


def shortcut(path, iters, rng, valid, res):
    path = list(path)
    for _ in range(iters):
        if len(path) <= 2:
            break
        m = len(path)
        i = math.floor(rng.u() * (m - 2)) % (m - 2)
        j = i + 2 + math.floor(rng.u() * (m - i - 2)) % (m - i - 2)
        if edge_valid(path[i], path[j], valid, res):
            del path[i + 1:j]
    m = len(path)
    out = [path[0]]
    b = 0
    while b < m - 1:
        nxt = b + 1
        for c in range(m - 1, b + 1, -1):
            if edge_valid(path[b], path[c], valid, res):
                nxt = c
                break
        out.append(path[nxt])
        b = nxt
    return out


def plan(lo, hi, start, goal, valid, max_iters, step, res, sc_iters, seed):
    if not all(l <= v <= h for l, v, h in zip(lo, start, hi)) or not valid(start):
        return "InvalidStart"
    if not all(l <= v <= h for l, v, h in zip(lo, goal, hi)) or not valid(goal):
        return "InvalidGoal"
    if edge_valid(start, goal, valid, res):
        return [list(start), list(goal)]
    rng = Rng(seed | 1)
    trees = [[(list(start), None)], [(list(goal), None)]]
    a = 0
    for k in range(max_iters):
        ta, tb = trees[a], trees[1 - a]
        x = [l + rng.u() * (h - l) for l, h in zip(lo, hi)]
        st, i = extend(ta, x, valid, step, res)
        if st != "Trapped":
            y = ta[i][0]
            while True:
                st2, j = extend(tb, y, valid, step, res)
                if st2 != "Advanced":
                    break
            if st2 == "Reached":
                if k % 2 == 0:
                    s_tree, s_node, g_tree, g_node = ta, i, tb, j
                else:
                    s_tree, s_node, g_tree, g_node = tb, j, ta, i
                path = list(reversed(to_root(s_tree, s_node))) + to_root(g_tree, g_node)[1:]
                return shortcut(path, sc_iters, rng, valid, res)
        a = 1 - a
    return "NoPlan"


def counted(fn):
    calls = [0]

    def wrapped(q):
        calls[0] += 1
        return fn(q)

    return wrapped, calls


def wall_2d(q):
    # A wall across x = 0 with a gap at the top (y > 0.5).
    return not (-0.1 <= q[0] <= 0.1 and q[1] <= 0.5)


def slot_3d(q):
    # A plate at z in [-0.05, 0.05] with a square hole around (0.6, -0.6).
    in_plate = -0.05 <= q[2] <= 0.05
    in_hole = abs(q[0] - 0.6) < 0.15 and abs(q[1] + 0.6) < 0.15
    return not (in_plate and not in_hole)


SCENES = {
    "wall_2d": ([-1, -1], [1, 1], [-0.8, -0.8], [0.8, -0.8], wall_2d, 1000, 0.3, 0.05, 200, 0x0A3C5E71),
    "slot_3d": ([-1, -1, -1], [1, 1, 1], [0.1, 0.2, -0.8], [-0.2, 0.1, 0.8], slot_3d, 5000, 0.3, 0.05, 50, 7),
}

if __name__ == "__main__":
    for name, (lo, hi, s, g, fn, it, step, res, sc, seed) in SCENES.items():
        valid, calls = counted(fn)
        path = plan(lo, hi, s, g, valid, it, step, res, sc, seed)
        print(f"// {name}: {calls[0]} validity calls, {len(path)} configurations")
        for q in path:
            print("    {" + ", ".join(float(v).hex() for v in q) + "},")
