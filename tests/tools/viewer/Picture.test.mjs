// Where the viewer page puts the streamed picture: the size it asks for by default, and
// the way a point of the page's video box is carried through the page's own bars and the
// bars of a window captured into a frame of another shape.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {boxToTarget, frameFor} from '../../../tools/viewer/picture.js';

test('a window is asked for at its own size, scaled down to fit 1920 x 1080, with even sides', () => {
    const cases = [
        {window: [600, 400], frame: [600, 400]},
        {window: [320, 760], frame: [320, 760]},     // the docked Inspector: portrait, kept
        {window: [1280, 800], frame: [1280, 800]},
        {window: [3840, 2160], frame: [1920, 1080]},
        {window: [2000, 3000], frame: [720, 1080]},  // a tall one: the height decides
        {window: [4000, 1000], frame: [1920, 480]},  // a wide one: the width decides
        {window: [601, 401], frame: [600, 400]},     // odd sides lose their last column and row
        {window: [333, 1081], frame: [332, 1080]},
        {window: [8, 8], frame: [16, 16]},           // the encoders' smallest frame
        {window: [0, 400], frame: [1280, 720]},      // a host that gives no size
    ];
    for (const {window, frame} of cases) {
        const got = frameFor(window[0], window[1]);
        assert.deepEqual([got.width, got.height], frame, `window ${window.join('x')}`);
    }
});

// The frame and window of each case, and points of the page's box with where they land.
const frames = [
    {
        name: 'a window of its own aspect ratio fills the frame; the page adds bars left and right',
        box: [1000, 400], frame: [600, 400], window: [600, 400],
        points: [[[200, 0], [0, 0]], [[500, 200], [300, 200]], [[800, 400], [600, 400]], [[199, 200], null], [[801, 10], null]],
    },
    {
        name: 'a portrait window (320 x 720) in a 1280 x 720 frame: bars at its sides in the frame',
        box: [1280, 720], frame: [1280, 720], window: [320, 720],
        points: [[[480, 0], [0, 0]], [[640, 360], [160, 360]], [[800, 720], [320, 720]], [[479, 360], null], [[801, 360], null]],
    },
    {
        name: 'the Scene (600 x 400) in a 640 x 480 frame, shown at half size: bars above and below in the frame',
        box: [320, 240], frame: [640, 480], window: [600, 400],
        // Scale 640/600 in the frame: the picture is 426.7 high, from y = 26.7; the box halves it.
        points: [[[1, 14], [1.875, 1.25]], [[160, 120], [300, 200]], [[80, 66.667], [150, 100]], [[160, 10], null], [[160, 230], null]],
    },
    {
        name: 'an offscreen frame is its own target: only the page\'s bars count',
        box: [800, 600], frame: [1920, 1080], window: [1920, 1080],
        // Scale 800/1920: the picture is 450 high, from y = 75.
        points: [[[400, 300], [960, 540]], [[0, 75], [0, 0]], [[400, 74], null]],
    },
];

test('a point of the page lands where it shows in the window, and nowhere in the bars', () => {
    const size = ([width, height]) => ({width, height});
    for (const {name, box, frame, window, points} of frames) {
        for (const [[x, y], expected] of points) {
            const got = boxToTarget({x, y}, size(box), size(frame), size(window));
            if (expected === null) {
                assert.equal(got, null, `${name}: (${x}, ${y}) is on a bar`);
            } else {
                assert.ok(got, `${name}: (${x}, ${y}) is on the picture`);
                assert.ok(Math.abs(got.x - expected[0]) < 0.01 && Math.abs(got.y - expected[1]) < 0.01,
                    `${name}: (${x}, ${y}) lands at (${got.x}, ${got.y}), not at (${expected.join(', ')})`);
            }
        }
    }
});
