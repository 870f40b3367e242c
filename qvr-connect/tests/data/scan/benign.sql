### sqlserver monthly-revenue
SELECT YEAR(o.order_date) AS y, MONTH(o.order_date) AS m, SUM(l.quantity * l.unit_price) AS revenue
FROM dbo.orders AS o
JOIN dbo.order_lines AS l ON l.order_id = o.id
WHERE o.order_date >= @from AND o.order_date < @to
GROUP BY YEAR(o.order_date), MONTH(o.order_date)
ORDER BY y, m
### sqlserver top-customers
SELECT TOP (20) c.id, c.name, SUM(o.total) AS spent
FROM dbo.customers c
INNER JOIN dbo.orders o ON o.customer_id = c.id
WHERE o.status = 'shipped'
GROUP BY c.id, c.name
ORDER BY spent DESC
### sqlserver customer-search
SELECT c.id, c.name, c.email
FROM dbo.customers AS c
WHERE c.name LIKE @pattern ESCAPE '!'
  AND c.active = 1
### sqlserver running-total
SELECT order_date, total,
       SUM(total) OVER (PARTITION BY customer_id ORDER BY order_date ROWS UNBOUNDED PRECEDING) AS running
FROM dbo.orders
WHERE customer_id = @customer
### sqlserver rank-products
SELECT p.category, p.name, p.price,
       RANK() OVER (PARTITION BY p.category ORDER BY p.price DESC) AS price_rank
FROM dbo.products p
### sqlserver cte-region
WITH region_sales AS (
  SELECT r.name AS region, SUM(o.total) AS total
  FROM dbo.orders o
  JOIN dbo.stores s ON s.id = o.store_id
  JOIN dbo.regions r ON r.id = s.region_id
  GROUP BY r.name
)
SELECT region, total, total * 100.0 / SUM(total) OVER () AS share
FROM region_sales
ORDER BY total DESC
### sqlserver case-buckets
SELECT CASE WHEN total < 100 THEN 'small' WHEN total < 1000 THEN 'medium' ELSE 'large' END AS bucket,
       COUNT(*) AS orders
FROM dbo.orders
GROUP BY CASE WHEN total < 100 THEN 'small' WHEN total < 1000 THEN 'medium' ELSE 'large' END
### sqlserver date-diff
SELECT o.id, DATEDIFF(day, o.order_date, o.shipped_date) AS days_to_ship
FROM dbo.orders o
WHERE o.shipped_date IS NOT NULL AND o.order_date >= DATEADD(month, -3, GETDATE())
### sqlserver left-join-nulls
SELECT c.id, c.name
FROM dbo.customers c
LEFT JOIN dbo.orders o ON o.customer_id = c.id
WHERE o.id IS NULL
### sqlserver exists-filter
SELECT p.id, p.name
FROM dbo.products p
WHERE EXISTS (SELECT 1 FROM dbo.order_lines l WHERE l.product_id = p.id AND l.quantity > 10)
### sqlserver pivot-like
SELECT store_id,
       SUM(CASE WHEN MONTH(order_date) = 1 THEN total ELSE 0 END) AS jan,
       SUM(CASE WHEN MONTH(order_date) = 2 THEN total ELSE 0 END) AS feb,
       SUM(CASE WHEN MONTH(order_date) = 3 THEN total ELSE 0 END) AS mar
FROM dbo.orders
WHERE YEAR(order_date) = @year
GROUP BY store_id
### sqlserver string-agg
SELECT o.id, STRING_AGG(p.name, ', ') WITHIN GROUP (ORDER BY p.name) AS items
FROM dbo.orders o
JOIN dbo.order_lines l ON l.order_id = o.id
JOIN dbo.products p ON p.id = l.product_id
GROUP BY o.id
### sqlserver offset-paging
SELECT id, name
FROM dbo.products
ORDER BY name
OFFSET @skip ROWS FETCH NEXT @take ROWS ONLY
### sqlserver union-all-sources
SELECT 'web' AS channel, COUNT(*) AS n FROM dbo.web_orders WHERE order_date >= @since
UNION ALL
SELECT 'store', COUNT(*) FROM dbo.store_orders WHERE order_date >= @since
### sqlserver coalesce-names
SELECT COALESCE(c.display_name, c.name, 'unknown') AS label, c.city
FROM dbo.customers c
WHERE c.country = @country
### sqlserver in-list-status
SELECT id, status, total
FROM dbo.orders
WHERE status IN ('open', 'shipped', 'returned')
### sqlserver lag-change
SELECT month_start, revenue,
       revenue - LAG(revenue) OVER (ORDER BY month_start) AS change
FROM dbo.monthly_revenue
### sqlserver having-count
SELECT customer_id, COUNT(*) AS orders
FROM dbo.orders
GROUP BY customer_id
HAVING COUNT(*) >= 5
### sqlserver convert-date
SELECT CONVERT(date, o.order_date) AS day, COUNT(*) AS n
FROM dbo.orders o
GROUP BY CONVERT(date, o.order_date)
### sqlserver bracket-names
SELECT [Order Id], [Customer Name], [Total Amount]
FROM [Sales].[Order Summary]
WHERE [Region] = @region
### sqlserver percent-like
SELECT id, name FROM dbo.products WHERE name LIKE '%' + @term + '%'
### sqlserver commented
-- monthly sales for the finance pack
SELECT store_id, SUM(total) AS total /* gross, before returns */
FROM dbo.orders
GROUP BY store_id
### sqlserver nolock-free
SELECT TOP 100 id, created_at FROM dbo.audit_events ORDER BY created_at DESC
### sqlserver cross-apply
SELECT c.id, x.last_order
FROM dbo.customers c
CROSS APPLY (SELECT MAX(o.order_date) AS last_order FROM dbo.orders o WHERE o.customer_id = c.id) x
### sqlserver ntile
SELECT customer_id, total, NTILE(4) OVER (ORDER BY total) AS quartile
FROM dbo.customer_totals
### sqlserver isnull-sum
SELECT s.id, ISNULL(SUM(r.amount), 0) AS refunds
FROM dbo.stores s
LEFT JOIN dbo.refunds r ON r.store_id = s.id
GROUP BY s.id
### sqlserver datepart-week
SELECT DATEPART(week, order_date) AS wk, COUNT(*) AS n
FROM dbo.orders
WHERE order_date BETWEEN @from AND @to
GROUP BY DATEPART(week, order_date)
### sqlserver exec-report
EXEC dbo.sales_report @from = @from, @to = @to
### sqlserver literal-filter @category
SELECT id, name FROM dbo.products WHERE category = 'books' AND price > 10
### sqlserver distinct-count
SELECT COUNT(DISTINCT customer_id) AS buyers FROM dbo.orders WHERE order_date >= @since
### postgresql monthly-revenue
SELECT date_trunc('month', o.ordered_at) AS month, sum(l.quantity * l.unit_price) AS revenue
FROM sales.orders o
JOIN sales.order_lines l ON l.order_id = o.id
WHERE o.ordered_at >= @from AND o.ordered_at < @to
GROUP BY 1
ORDER BY 1
### postgresql interval-window
SELECT id, ordered_at
FROM sales.orders
WHERE ordered_at > now() - interval '30 days'
### postgresql filter-clause
SELECT store_id,
       count(*) FILTER (WHERE status = 'returned') AS returned,
       count(*) AS all_orders
FROM sales.orders
GROUP BY store_id
### postgresql ilike
SELECT id, name FROM public.customers WHERE name ILIKE @pattern
### postgresql concat-like
SELECT id, name FROM public.customers WHERE name ILIKE '%' || @term || '%'
### postgresql cte-recursive
WITH RECURSIVE tree AS (
  SELECT id, parent_id, name, 1 AS depth FROM public.categories WHERE parent_id IS NULL
  UNION ALL
  SELECT c.id, c.parent_id, c.name, t.depth + 1 FROM public.categories c JOIN tree t ON c.parent_id = t.id
)
SELECT * FROM tree ORDER BY depth, name
### postgresql percentile
SELECT store_id, percentile_cont(0.5) WITHIN GROUP (ORDER BY total) AS median_total
FROM sales.orders
GROUP BY store_id
### postgresql generate-series
SELECT d::date AS day, coalesce(sum(o.total), 0) AS total
FROM generate_series(@from::date, @to::date, interval '1 day') AS d
LEFT JOIN sales.orders o ON o.ordered_at::date = d::date
GROUP BY d
ORDER BY d
### postgresql json-field
SELECT id, payload->>'country' AS country, (payload->>'amount')::numeric AS amount
FROM events.raw_events
WHERE payload->>'kind' = 'purchase'
### postgresql array-any
SELECT id, name FROM public.products WHERE id = ANY(@ids)
### postgresql extract-dow
SELECT extract(dow FROM ordered_at) AS dow, count(*) FROM sales.orders GROUP BY 1 ORDER BY 1
### postgresql distinct-on
SELECT DISTINCT ON (customer_id) customer_id, ordered_at, total
FROM sales.orders
ORDER BY customer_id, ordered_at DESC
### postgresql lateral
SELECT c.id, last.total
FROM public.customers c
CROSS JOIN LATERAL (SELECT total FROM sales.orders o WHERE o.customer_id = c.id ORDER BY ordered_at DESC LIMIT 1) last
### postgresql string-agg
SELECT o.id, string_agg(p.name, ', ' ORDER BY p.name) AS items
FROM sales.orders o JOIN sales.order_lines l ON l.order_id = o.id JOIN public.products p ON p.id = l.product_id
GROUP BY o.id
### postgresql dollar-quoted
SELECT $$it's a label$$ AS label, count(*) FROM public.products
### postgresql age
SELECT id, age(now(), created_at) AS account_age FROM public.customers WHERE created_at < @cutoff
### postgresql rollup
SELECT region, store_id, sum(total) FROM sales.orders GROUP BY ROLLUP (region, store_id)
### postgresql nulls-last
SELECT id, shipped_at FROM sales.orders ORDER BY shipped_at DESC NULLS LAST LIMIT 50
### postgresql case-when
SELECT id, CASE WHEN total >= 1000 THEN 'big' ELSE 'normal' END AS size FROM sales.orders
### postgresql except
SELECT customer_id FROM sales.orders WHERE ordered_at >= @since
EXCEPT
SELECT customer_id FROM sales.returns
### postgresql comment-header
/* weekly churn */
SELECT date_trunc('week', cancelled_at) AS week, count(*) AS churned
FROM billing.subscriptions
WHERE cancelled_at IS NOT NULL
GROUP BY 1
### postgresql literal-compare @status
SELECT id FROM sales.orders WHERE status = 'open'
### postgresql lead
SELECT id, ordered_at, lead(ordered_at) OVER (PARTITION BY customer_id ORDER BY ordered_at) AS next_order
FROM sales.orders
### postgresql regexp
SELECT id, email FROM public.customers WHERE email ~* '@example\.com$'
### postgresql numeric-round
SELECT store_id, round(avg(total), 2) AS avg_total FROM sales.orders GROUP BY store_id
### mysql monthly-revenue
SELECT DATE_FORMAT(o.ordered_at, '%Y-%m') AS month, SUM(l.quantity * l.unit_price) AS revenue
FROM orders o
JOIN order_lines l ON l.order_id = o.id
WHERE o.ordered_at >= @from
GROUP BY month
ORDER BY month
### mysql date-sub
SELECT id, ordered_at FROM orders WHERE ordered_at >= DATE_SUB(CURDATE(), INTERVAL 7 DAY)
### mysql backquoted
SELECT `order id`, `customer`, `total` FROM `sales`.`order summary` WHERE `region` = @region
### mysql concat-like
SELECT id, name FROM customers WHERE name LIKE CONCAT('%', @term, '%')
### mysql group-concat
SELECT o.id, GROUP_CONCAT(p.name ORDER BY p.name SEPARATOR ', ') AS items
FROM orders o JOIN order_lines l ON l.order_id = o.id JOIN products p ON p.id = l.product_id
GROUP BY o.id
### mysql if-null
SELECT id, IFNULL(discount, 0) AS discount FROM orders WHERE store_id = @store
### mysql limit-offset
SELECT id, name FROM products ORDER BY name LIMIT 20 OFFSET 40
### mysql window-rank
SELECT category, name, price, DENSE_RANK() OVER (PARTITION BY category ORDER BY price DESC) AS r FROM products
### mysql hash-comment
# stock report
SELECT sku, SUM(quantity) AS on_hand FROM stock GROUP BY sku
### mysql timestampdiff
SELECT id, TIMESTAMPDIFF(HOUR, created_at, resolved_at) AS hours FROM tickets WHERE resolved_at IS NOT NULL
### mysql cte
WITH totals AS (SELECT customer_id, SUM(total) AS total FROM orders GROUP BY customer_id)
SELECT customer_id, total FROM totals WHERE total > 1000 ORDER BY total DESC
### mysql case
SELECT id, CASE status WHEN 'o' THEN 'open' WHEN 's' THEN 'shipped' ELSE 'other' END AS status_name FROM orders
### mysql between-dates
SELECT COUNT(*) FROM orders WHERE ordered_at BETWEEN @from AND @to
### mysql weekday
SELECT WEEKDAY(ordered_at) AS wd, COUNT(*) AS n FROM orders GROUP BY wd
### mysql having
SELECT store_id, AVG(total) AS avg_total FROM orders GROUP BY store_id HAVING AVG(total) > @minimum
### mysql literal-filter @channel
SELECT id FROM orders WHERE channel = 'web'
### mysql union-distinct
SELECT email FROM customers UNION SELECT email FROM newsletter_subscribers
### mysql coalesce
SELECT id, COALESCE(nickname, first_name) AS shown FROM customers
### oracle monthly-revenue
SELECT TRUNC(o.ordered_at, 'MM') AS month, SUM(l.quantity * l.unit_price) AS revenue
FROM sales.orders o
JOIN sales.order_lines l ON l.order_id = o.id
WHERE o.ordered_at >= @from
GROUP BY TRUNC(o.ordered_at, 'MM')
ORDER BY 1
### oracle fetch-first
SELECT id, name FROM sales.products ORDER BY price DESC FETCH FIRST 10 ROWS ONLY
### oracle nvl
SELECT id, NVL(discount, 0) AS discount FROM sales.orders
### oracle decode
SELECT id, DECODE(status, 'O', 'open', 'S', 'shipped', 'other') AS status_name FROM sales.orders
### oracle add-months
SELECT id FROM sales.orders WHERE ordered_at >= ADD_MONTHS(SYSDATE, -6)
### oracle connect-by
SELECT id, parent_id, LEVEL AS depth FROM sales.categories START WITH parent_id IS NULL CONNECT BY PRIOR id = parent_id
### oracle listagg
SELECT o.id, LISTAGG(p.name, ', ') WITHIN GROUP (ORDER BY p.name) AS items
FROM sales.orders o JOIN sales.order_lines l ON l.order_id = o.id JOIN sales.products p ON p.id = l.product_id
GROUP BY o.id
### oracle q-quote
SELECT q'[it's here]' AS label FROM dual
### oracle concat-like
SELECT id, name FROM sales.customers WHERE name LIKE '%' || @term || '%'
### oracle dual-sysdate
SELECT SYSDATE FROM dual
### oracle to-char
SELECT TO_CHAR(ordered_at, 'YYYY-MM') AS month, COUNT(*) FROM sales.orders GROUP BY TO_CHAR(ordered_at, 'YYYY-MM')
### oracle rownum
SELECT * FROM (SELECT id, total FROM sales.orders ORDER BY total DESC) WHERE ROWNUM <= 10
### oracle minus
SELECT customer_id FROM sales.orders MINUS SELECT customer_id FROM sales.returns
### oracle case
SELECT id, CASE WHEN total > 500 THEN 'high' ELSE 'low' END AS band FROM sales.orders
### oracle analytic-sum
SELECT id, SUM(total) OVER (PARTITION BY store_id) AS store_total FROM sales.orders
### odbc monthly-revenue
SELECT o.store_id, SUM(o.total) AS revenue
FROM orders o
WHERE o.ordered_at >= @from AND o.ordered_at < @to
GROUP BY o.store_id
### odbc joins
SELECT c.name, p.name, l.quantity
FROM customers c
JOIN orders o ON o.customer_id = c.id
JOIN order_lines l ON l.order_id = o.id
JOIN products p ON p.id = l.product_id
WHERE c.id = @customer
### odbc count-by-status
SELECT status, COUNT(*) AS n FROM orders GROUP BY status ORDER BY n DESC
### odbc avg-price
SELECT category, AVG(price) AS avg_price FROM products GROUP BY category
### odbc like-param
SELECT id, name FROM products WHERE name LIKE @pattern
### odbc case
SELECT id, CASE WHEN stock = 0 THEN 'out' ELSE 'in' END AS availability FROM products
### odbc subquery
SELECT id, total FROM orders WHERE total > (SELECT AVG(total) FROM orders)
### odbc literal-date @since
SELECT id FROM orders WHERE ordered_at >= '2024-01-01'
### odbc union
SELECT id, 'order' AS kind FROM orders UNION ALL SELECT id, 'refund' FROM refunds
### odbc not-in
SELECT id FROM customers WHERE id NOT IN (SELECT customer_id FROM orders WHERE customer_id IS NOT NULL)
### odbc min-max
SELECT MIN(ordered_at) AS first_order, MAX(ordered_at) AS last_order FROM orders WHERE customer_id = @customer
### odbc semicolon-end
SELECT id, name FROM products;
