"""A second, deliberately plain implementation of the time parameterisation.

It pins the C++ code bit for bit: IEEE doubles, the same operations in the
same order. Run it to print the knot times and the interior velocities that
parameterize_test.cpp embeds (as hexadecimal floats).
"""

import math


def parameterize(path, vmax, amax, floors, sweeps, step):
    n = len(path[0])
    dense = [list(path[0])]
    piece_floor = []
    ends = [0]
    for s in range(len(path) - 1):
        a, b = path[s], path[s + 1]
        d = math.sqrt(sum((y - x) * (y - x) for x, y in zip(a, b)))
        if d < 1e-12:
            ends.append(len(dense) - 1)
            continue
        m = max(math.ceil(d / step), 1)
        fl = floors[s] / m if floors is not None else 0.0
        for k in range(1, m):
            f = k / m
            dense.append([x + f * (y - x) for x, y in zip(a, b)])
            piece_floor.append(fl)
        dense.append(list(b))
        piece_floor.append(fl)
        ends.append(len(dense) - 1)
    N = len(dense)
    if N == 1:
        return [0.0], dense, [[0.0] * n], ends
    dt = []
    for i in range(N - 1):
        t = 1e-4
        for j in range(n):
            t = max(t, abs(dense[i + 1][j] - dense[i][j]) / vmax[j])
        dt.append(max(t, piece_floor[i]))
    for _ in range(sweeps):
        changed = False
        for k in list(range(N)) + list(range(N - 1, -1, -1)):
            for j in range(n):
                v_in = (dense[k][j] - dense[k - 1][j]) / dt[k - 1] if k > 0 else 0.0
                if k < N - 1:
                    v_out = (dense[k + 1][j] - dense[k][j]) / dt[k]
                    T, fac = (dt[0], 2.0) if k == 0 else (min(dt[k - 1], dt[k]), 1.0)
                else:
                    v_out, T, fac = 0.0, dt[k - 1], 2.0
                acc = abs((v_out - v_in) * fac / T)
                if acc > 1.001 * amax[j]:
                    s = min(math.sqrt(acc / amax[j]), 1.5)
                    if k == N - 1:
                        dt[k - 1] *= s
                    elif k == 0:
                        dt[k] *= s
                    elif abs(v_out) >= abs(v_in):
                        dt[k] *= s
                    else:
                        dt[k - 1] *= s
                    changed = True
        if not changed:
            break
    times = [0.0]
    for x in dt:
        times.append(times[-1] + x)
    vel = [[0.0] * n]
    for k in range(1, N - 1):
        span = times[k + 1] - times[k - 1]
        vel.append([min(max((dense[k + 1][j] - dense[k - 1][j]) / span, -vmax[j]), vmax[j]) for j in range(n)])
    vel.append([0.0] * n)
    return times, dense, vel, ends


PATH = [[0.0, 0.0, 0.0], [0.4, -0.2, 0.1], [0.4, -0.2, 0.1], [0.9, 0.3, -0.5], [1.0, 0.35, -0.45]]
VMAX = [1.0, 0.8, 1.5]
AMAX = [2.0, 1.5, 3.0]
FLOORS = [0.0, 0.0, 1.2, 0.5]

if __name__ == "__main__":
    times, dense, vel, ends = parameterize(PATH, VMAX, AMAX, FLOORS, 64, 0.15)
    print(f"// {len(times)} knots, segment ends {ends}")
    print("times: {" + ", ".join(t.hex() for t in times) + "}")
    print("velocities:")
    for v in vel:
        print("    {" + ", ".join(x.hex() for x in v) + "},")
